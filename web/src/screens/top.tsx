import { api } from '../api';
import { kib, percent } from '../format';
import type { Top } from '../model';
import { href } from '../route';
import { Busy, ErrorLine, useLoad } from '../ui';

export function TopScreen({ machineId }: { machineId: number }) {
  const top = useLoad(() => api.get<Top>(`/machines/${machineId}/top`), [machineId]);
  const t = top.data;
  return (
    <section>
      <div class="toolbar">
        <a href={href('/hosts')}>← 主机</a>
        <h2>主机 #{machineId} 状态</h2>
        <button onClick={top.reload} disabled={top.loading}>
          刷新
        </button>
        {top.loading && <Busy text="读取中" />}
      </div>
      <ErrorLine error={top.error} />
      {t && (
        <div class="cards" aria-label="状态">
          <Card title="系统">
            <Item k="时间" v={t.time} />
            <Item k="运行时间" v={t.up} />
            <Item k="登录用户" v={`${t.nowUsers} 个`} />
            <Item k="负载 (1/5/15 分钟)" v={`${t.oneMinLoadavg} / ${t.fiveMinLoadavg} / ${t.fifteenMinLoadavg}`} />
          </Card>
          <Card title="任务">
            <Item k="总数" v={`${t.totalTask} 个`} />
            <Item k="运行" v={`${t.runningTask} 个`} />
            <Item k="睡眠" v={`${t.sleepingTask} 个`} />
            <Item k="停止" v={`${t.stoppedTask} 个`} />
            <Item k="僵尸" v={`${t.zombieTask} 个`} />
          </Card>
          <Card title="CPU">
            <Item k="用户 us" v={percent(t.cpuUs)} />
            <Item k="系统 sy" v={percent(t.cpuSy)} />
            <Item k="nice ni" v={percent(t.cpuNi)} />
            <Item k="空闲 id" v={percent(t.cpuId)} />
            <Item k="等待 wa" v={percent(t.cpuWa)} />
            <Item k="硬中断 hi" v={percent(t.cpuHi)} />
            <Item k="软中断 si" v={percent(t.cpuSi)} />
            <Item k="虚拟 st" v={percent(t.cpuSt)} />
          </Card>
          <Card title="内存">
            <Item k="总量" v={kib(t.totalMem)} />
            <Item k="空闲" v={kib(t.freeMem)} />
            <Item k="已用" v={kib(t.usedMem)} />
            <Item k="缓存" v={kib(t.cacheMem)} />
            <Item k="可用" v={kib(t.availMem)} />
          </Card>
          <Card title="交换区">
            <Item k="总量" v={kib(t.totalSwap)} />
            <Item k="空闲" v={kib(t.freeSwap)} />
            <Item k="已用" v={kib(t.usedSwap)} />
          </Card>
        </div>
      )}
    </section>
  );
}

function Card({ title, children }: { title: string; children: preact.ComponentChildren }) {
  return (
    <div class="card">
      <h4>{title}</h4>
      <dl>{children}</dl>
    </div>
  );
}

function Item({ k, v }: { k: string; v: string }) {
  return (
    <>
      <dt>{k}</dt>
      <dd>{v}</dd>
    </>
  );
}
