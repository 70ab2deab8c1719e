// Records as the service writes them.

export interface MachineVO {
  id: number | null;
  name: string | null;
  username: string | null;
  ip: string | null;
  port: number | null;
  createTime: string | null;
  creator: string | null;
  creatorId: number | null;
}

// The key pinned for a host's address; firstSeen is null for a key recorded without a time.
export interface HostKey {
  address: string;
  type: string;
  fingerprint: string;
  firstSeen: string | null;
}

export interface MachineForm {
  id: number;
  name: string;
  ip: string;
  port: number;
  username: string;
  password: string;
  privateKey: string;
  passphrase: string;
}

// How a host logs in; the public half of its (waiting) key, never a secret.
export interface MachineCredential {
  method: 'password' | 'key';
  keyType: string;
  publicKey: string;
}

export interface Top {
  time: string;
  up: string;
  nowUsers: number;
  oneMinLoadavg: number;
  fiveMinLoadavg: number;
  fifteenMinLoadavg: number;
  totalTask: number;
  runningTask: number;
  sleepingTask: number;
  stoppedTask: number;
  zombieTask: number;
  cpuUs: number;
  cpuSy: number;
  cpuNi: number;
  cpuId: number;
  cpuWa: number;
  cpuHi: number;
  cpuSi: number;
  cpuSt: number;
  totalMem: number;
  freeMem: number;
  usedMem: number;
  cacheMem: number;
  totalSwap: number;
  freeSwap: number;
  usedSwap: number;
  availMem: number;
}

export interface MachineFileVO {
  id: number | null;
  name: string | null;
  path: string | null;
  type: number | null;
  machineId: number | null;
}

export interface MachineFileInfo {
  name: string;
  path: string;
  size: number;
  type: string;
}

export interface MachineScriptVO {
  id: number | null;
  name: string | null;
  script: string | null;
  type: number | null;
  description: string | null;
  machineId: number | null;
}

export const SHARED_MACHINE_ID = 9999999;

export interface DbVO {
  id: number | null;
  name: string | null;
  host: string | null;
  port: number | null;
  type: string | null;
  database: string | null;
  createTime: string | null;
  creator: string | null;
  creatorId: number | null;
}

export interface DbForm {
  id: number;
  name: string;
  type: string;
  host: string;
  port: number;
  network: string;
  username: string;
  password: string;
  database: string;
  remark: string;
}

export interface DbSql {
  id: number;
  db_id: number;
  type: number;
  sql: string;
}

export type Row = Record<string, string>;

// The query route's answer: columns in the statement's order, rows as arrays.
export interface QueryColumn {
  name: string;
  type: string;
  binary?: boolean;
}

export type Cell = string | number | boolean | null;

export interface QueryResult {
  columns: QueryColumn[];
  rows: Cell[][];
  truncated: boolean;
  elapsedMs: number;
  queryId: string;
}
