// The signed-in account's role, read once per login, so screens can hide what the role
// cannot do. The service still checks every request: this only spares dead buttons.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

export type Role = 'admin' | 'operator' | 'viewer';

export interface Me {
  id: number;
  username: string;
  role: Role;
}

export const MeContext = createContext<Me | null>(null);

export function useMe(): Me | null {
  return useContext(MeContext);
}

// What a role may do on the hosts and databases it sees.
export function can(me: Me | null, what: 'admin' | 'use'): boolean {
  if (!me) return false;
  if (me.role === 'admin') return true;
  return what === 'use' && me.role === 'operator';
}
