import { useState } from 'preact/hooks';
import { api, type PageResult } from '../api';
import { dateTime } from '../format';
import type { DbVO } from '../model';
import { href } from '../route';
import { Busy, ErrorLine, Pager, useLoad } from '../ui';

const PAGE_SIZE = 10;

export function Dbs() {
  const [page, setPage] = useState(1);
  const list = useLoad(() => api.get<PageResult<DbVO>>('/dbs', { pageNum: page, pageSize: PAGE_SIZE }), [page]);
  const rows = list.data?.list ?? [];
  return (
    <section>
      <div class="toolbar">
        <h2>数据库</h2>
        <button onClick={list.reload}>刷新</button>
        {list.loading && <Busy text="加载中" />}
      </div>
      <ErrorLine error={list.error} />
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
              <td>
                {d.host}:{d.port}
              </td>
              <td>{d.database}</td>
              <td>{d.creator}</td>
              <td>{dateTime(d.createTime)}</td>
              <td class="ops">
                <a href={href(`/dbs/${d.id}`)}>查询</a>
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
    </section>
  );
}
