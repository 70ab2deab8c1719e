import { useState } from 'preact/hooks';
import { api, type PageResult } from '../api';
import { dateTime } from '../format';
import type { DbForm, DbVO } from '../model';
import { href } from '../route';
import { Busy, Confirm, ErrorLine, Field, FormActions, Modal, Pager, messageOf, useLoad } from '../ui';
import { can, useMe } from './me';

const PAGE_SIZE = 10;

const BLANK: DbForm = { id: 0, name: '', type: 'mysql', host: '', port: 3306, network: 'tcp', username: '', password: '', database: '', remark: '' };

export function Dbs() {
  const admin = can(useMe(), 'admin');
  const [page, setPage] = useState(1);
  const [editing, setEditing] = useState<DbForm | null>(null);
  const [editError, setEditError] = useState('');
  const [removing, setRemoving] = useState<DbVO | null>(null);
  const list = useLoad(() => api.get<PageResult<DbVO>>('/dbs', { pageNum: page, pageSize: PAGE_SIZE }), [page]);
  const rows = list.data?.list ?? [];
  // The list carries no user name or transport: the edit form reads the record.
  const edit = async (d: DbVO) => {
    setEditError('');
    try {
      const f = await api.get<Omit<DbForm, 'password'>>(`/dbs/${d.id}`);
      setEditing({ ...f, password: '' });
    } catch (err) {
      setEditError(messageOf(err));
    }
  };
  return (
    <section>
      <div class="toolbar">
        <h2>数据库</h2>
        {admin && (
          <button class="primary" onClick={() => setEditing(BLANK)}>
            添加数据库
          </button>
        )}
        <button onClick={list.reload}>刷新</button>
        {list.loading && <Busy text="加载中" />}
      </div>
      <ErrorLine error={list.error || editError} />
      <table class="grid" aria-label="数据库列表">
        <thead>
          <tr>
            <th>ID</th>
            <th>名称</th>
            <th>类型</th>
            <th>地址</th>
            <th>库</th>
            <th>创建人</th>
            <th>创建时间</th>
            <th>操作</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((d) => (
            <tr key={d.id ?? 0}>
              <td>{d.id}</td>
              <td>{d.name}</td>
              <td>{d.type}</td>
              <td>{d.port ? `${d.host}:${d.port}` : d.host}</td>
              <td>{d.database}</td>
              <td>{d.creator}</td>
              <td>{dateTime(d.createTime)}</td>
              <td class="ops">
                <a href={href(`/dbs/${d.id}`)}>查询</a>
                {admin && (
                  <button class="link" onClick={() => edit(d)}>
                    编辑
                  </button>
                )}
                {admin && (
                  <button class="link danger" onClick={() => setRemoving(d)}>
                    删除
                  </button>
                )}
              </td>
            </tr>
          ))}
          {!list.loading && rows.length === 0 && (
            <tr>
              <td colSpan={8} class="empty">
                暂无数据库
              </td>
            </tr>
          )}
        </tbody>
      </table>
      <Pager num={page} size={PAGE_SIZE} total={list.data?.total ?? 0} onPage={setPage} />
      {editing && (
        <DbFormView
          initial={editing}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            list.reload();
          }}
        />
      )}
      {removing && (
        <Confirm
          text={`删除数据库“${removing.name}”（${removing.host}:${removing.port}）？为它保存的 SQL 会一起删除。`}
          onYes={async () => {
            await api.del(`/dbs/${removing.id}`);
            list.reload();
          }}
          onClose={() => setRemoving(null)}
        />
      )}
    </section>
  );
}

// Saving tests the connection first; a failure keeps everything typed.
function DbFormView(props: { initial: DbForm; onClose: () => void; onSaved: () => void }) {
  const [f, setF] = useState(props.initial);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const set = (k: keyof DbForm) => (e: Event) => {
    const v = (e.currentTarget as HTMLInputElement | HTMLSelectElement).value;
    setF({ ...f, [k]: k === 'port' ? Number(v) : v });
  };
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await api.post('/dbs', f);
      props.onSaved();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  const editing = f.id !== 0;
  const unix = f.network === 'unix';
  return (
    <Modal title={editing ? `编辑数据库 #${f.id}` : '添加数据库'} onClose={props.onClose}>
      <form onSubmit={save} class="form" aria-label="数据库">
        <Field label="名称">
          <input name="name" value={f.name} onInput={set('name')} required />
        </Field>
        <Field label="类型">
          <select name="type" value={f.type} onChange={set('type')}>
            <option value="mysql">MySQL / MariaDB</option>
          </select>
        </Field>
        <Field label="连接方式">
          <select name="network" value={f.network} onChange={set('network')}>
            <option value="tcp">TCP</option>
            <option value="unix">Unix 套接字</option>
          </select>
        </Field>
        <Field label={unix ? '套接字路径' : '地址'}>
          <input name="host" value={f.host} onInput={set('host')} required />
        </Field>
        {!unix && (
          <Field label="端口">
            <input name="port" type="number" min={1} max={65535} value={f.port} onInput={set('port')} required />
          </Field>
        )}
        <Field label="用户名">
          <input name="username" value={f.username} onInput={set('username')} required />
        </Field>
        <Field label="密码" hint={editing ? '留空则沿用原密码（修改地址、端口或用户名时必须重新输入）' : '保存前会测试连接'}>
          <input name="password" type="password" autoComplete="new-password" value={f.password} onInput={set('password')} />
        </Field>
        <Field label="默认库">
          <input name="database" value={f.database} onInput={set('database')} />
        </Field>
        <Field label="备注">
          <input name="remark" value={f.remark} onInput={set('remark')} />
        </Field>
        <ErrorLine error={error} />
        <FormActions busy={busy} busyText="测试连接并保存" onClose={props.onClose} />
      </form>
    </Modal>
  );
}
