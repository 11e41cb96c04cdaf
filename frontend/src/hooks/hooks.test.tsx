import { act, cleanup, render } from '@testing-library/react';
import { StrictMode, useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { createDesktopPorts } from '../ports/createPorts';
import { DesktopPortsProvider } from '../ports/context';
import { initialFieldState } from '../ports/defaults';
import type { DesktopPorts, TimerSnapshot } from '../ports/types';
import { createFakeBridge, deferred, flush, type FakeBridge } from '../testing/fakeBridge';
import { focusingSnapshot } from '../testing/snapshots';
import { useFieldState, usePresence, useShellEvent, useTimerSnapshot, useTimerStore } from '.';
import { jsonEqual } from './steady';

afterEach(cleanup);

const snap = (revision: number, extra: Partial<TimerSnapshot> = {}): TimerSnapshot =>
  focusingSnapshot(revision, { generation: 1, ...extra });

function mount(ports: DesktopPorts, ui: React.ReactNode) {
  return render(
    <StrictMode>
      <DesktopPortsProvider ports={ports}>{ui}</DesktopPortsProvider>
    </StrictMode>,
  );
}

describe('timer snapshot hook', () => {
  function Probe() {
    const snapshot = useTimerSnapshot();
    return <p data-revision={snapshot.revision ?? 'none'} data-state={snapshot.state} />;
  }

  it('shows polled, pushed and accepted snapshots through one live listener', async () => {
    const bridge = createFakeBridge();
    bridge.respond('timer_poll', () => snap(1));
    const ports = createDesktopPorts(bridge);
    let store!: ReturnType<typeof useTimerStore>;
    function Grab() {
      store = useTimerStore();
      return null;
    }
    const { container, unmount } = mount(
      ports,
      <>
        <Probe />
        <Probe />
        <Grab />
      </>,
    );
    const shown = () => [...container.querySelectorAll('p')].map((p) => p.getAttribute('data-revision'));
    await act(flush);
    expect(shown()).toEqual(['1', '1']);
    expect(bridge.listenerCount('timer-snapshot')).toBe(1);

    act(() => void bridge.push('timer-snapshot', snap(2, { remaining: 1399, focused: 101 })));
    expect(shown()).toEqual(['2', '2']);
    act(() => store.accept(snap(3, { state: 'paused' })));
    expect(container.querySelector('p')!.getAttribute('data-state')).toBe('paused');

    unmount();
    expect(bridge.listenerCount('timer-snapshot')).toBe(0);
  });

  it('releases a registration that completes after the view went, and drops its poll', async () => {
    const bridge = createFakeBridge();
    const listen = deferred<() => void>();
    let released = 0;
    bridge.listen = async () => {
      await listen.promise;
      return () => {
        released += 1;
      };
    };
    bridge.respond('timer_poll', () => snap(7));
    const ports = createDesktopPorts(bridge);
    const { unmount } = render(
      <DesktopPortsProvider ports={ports}>
        <Probe />
      </DesktopPortsProvider>,
    );
    unmount();
    listen.resolve(() => undefined);
    await act(flush);
    expect(released).toBe(1);
    const store = (() => {
      let s!: ReturnType<typeof useTimerStore>;
      function Grab() {
        s = useTimerStore();
        return null;
      }
      render(
        <DesktopPortsProvider ports={ports}>
          <Grab />
        </DesktopPortsProvider>,
      );
      return s;
    })();
    expect(store.get().revision).toBeUndefined();
  });
});

describe('presence and field hooks', () => {
  it('follow their ports and stop listening when the view goes', async () => {
    const bridge: FakeBridge = createFakeBridge('overlay');
    const ports = createDesktopPorts(bridge);
    function Probe() {
      const presence = usePresence();
      const field = useFieldState();
      return <p data-connection={presence.connection} data-view={field.view} />;
    }
    const { container, unmount } = mount(ports, <Probe />);
    await act(flush);
    const p = () => container.querySelector('p')!;
    expect(p().getAttribute('data-connection')).toBe('offline');
    expect(bridge.listenerCount('pelorine-field-state')).toBe(1);

    act(
      () =>
        void bridge.push('pelorine-presence-state', {
          measurementRevision: 1,
          visitGeneration: 1,
          connection: 'connected',
          visibleCount: 1,
          members: [],
          receivedEmote: null,
        }),
    );
    act(() => void bridge.push('pelorine-field-state', { ...initialFieldState(), view: 'focus' }));
    expect(p().getAttribute('data-connection')).toBe('connected');
    expect(p().getAttribute('data-view')).toBe('focus');

    unmount();
    expect(bridge.listenerCount('pelorine-field-state')).toBe(0);
  });
});

describe('field state hook', () => {
  it('renders again only when the relayed state changes', async () => {
    const bridge = createFakeBridge('overlay');
    const ports = createDesktopPorts(bridge);
    let renders = 0;
    function Probe() {
      renders += 1;
      const field = useFieldState();
      return <p data-view={field.view} data-strength={field.strength} />;
    }
    const { container } = render(
      <DesktopPortsProvider ports={ports}>
        <Probe />
      </DesktopPortsProvider>,
    );
    await act(flush);
    const focus = { ...initialFieldState(), view: 'focus' as const };
    act(() => void bridge.push('pelorine-field-state', focus));
    const afterFirst = renders;
    for (let i = 0; i < 4; i += 1) act(() => void bridge.push('pelorine-field-state', { ...focus }));
    expect(renders).toBe(afterFirst);
    act(() => void bridge.push('pelorine-field-state', { ...focus, strength: 'weak' }));
    expect(renders).toBe(afterFirst + 1);
    expect(container.querySelector('p')!.getAttribute('data-strength')).toBe('weak');
  });
});

describe('shell event hook', () => {
  it('calls the latest callback, registers once per shown view and tolerates a missing or failing registration', async () => {
    const bridge = createFakeBridge();
    const ports = createDesktopPorts(bridge);
    const seen: string[] = [];
    let bump!: () => void;
    function Probe() {
      const [n, setN] = useState(0);
      bump = () => setN((v) => v + 1);
      useShellEvent(ports.uiCommands.onOpenSettings, () => seen.push(`open@${n}`));
      useShellEvent(undefined, () => seen.push('never'));
      useShellEvent(
        () => Promise.reject(new Error('no listen')),
        () => seen.push('never'),
      );
      useShellEvent(
        () => {
          throw new Error('sync');
        },
        () => seen.push('never'),
      );
      return null;
    }
    const { unmount } = mount(ports, <Probe />);
    await act(flush);
    expect(bridge.listenerCount('pelorine-open-settings')).toBe(1);
    act(() => void bridge.push('pelorine-open-settings'));
    act(() => bump());
    act(() => void bridge.push('pelorine-open-settings'));
    expect(seen).toEqual(['open@0', 'open@1']);
    unmount();
    expect(bridge.listenerCount('pelorine-open-settings')).toBe(0);
  });
});

describe('JSON equality of deliveries', () => {
  it.each([
    ['member order', { a: 1, b: [1, { c: null }] }, { b: [1, { c: null }], a: 1 }, true],
    ['an undefined member is an absent one', { a: 1, b: undefined }, { a: 1 }, true],
    ['a null member is not an absent one', { a: 1, b: null }, { a: 1 }, false],
    ['a nested difference', { a: { b: [1, 2] } }, { a: { b: [1, 3] } }, false],
    ['array length', [1, 2], [1, 2, 3], false],
    ['an array against an object', { 0: 1 }, [1], false],
    ['the ignored member', { revision: 1, a: 1 }, { revision: 2, a: 1 }, true],
    ['the ignored member only at the top', { x: { revision: 1 } }, { x: { revision: 2 } }, false],
    ['an extra member', { revision: 1, a: 1 }, { revision: 2, a: 1, rejected: true }, false],
  ])('%s', (_name, a, b, equal) => {
    expect(jsonEqual(a, b, 'revision')).toBe(equal);
    expect(jsonEqual(b, a, 'revision')).toBe(equal);
  });
});
