// The capsule store for one capsule window: made when the window's content
// mounts, read by its hooks through the context.
import { createContext, createElement, useContext, useState, useSyncExternalStore, type ReactNode } from 'react';
import { createCapsuleStore, type CapsuleState, type CapsuleStore } from './capsuleStore';

const CapsuleStoreContext = createContext<CapsuleStore | null>(null);

export function CapsuleStoreProvider({ children }: { children: ReactNode }) {
  const [store] = useState(() => createCapsuleStore());
  return createElement(CapsuleStoreContext.Provider, { value: store }, children);
}

/** The store itself: `get` for handlers, `dispatch` for every change. */
export function useCapsuleStore(): CapsuleStore {
  const store = useContext(CapsuleStoreContext);
  if (!store) throw new Error('The capsule store was not provided');
  return store;
}

/** The state to render; the component renders again on every change. */
export function useCapsuleState(): CapsuleState {
  const store = useCapsuleStore();
  return useSyncExternalStore(store.subscribe, store.get);
}
