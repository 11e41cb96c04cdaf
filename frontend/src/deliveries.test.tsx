// The native side republishes the timer snapshot and the presence state every
// 250 ms whether or not they changed. A delivery that changes nothing must not
// commit on either page, and the capsule relays a field state only when it changed.
import { act, cleanup, render } from '@testing-library/react';
import { Profiler } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CapsuleApp } from './capsule/CapsuleApp';
import { CompanionField } from './field/CompanionField';
import { focusState, member, scriptedRandom } from './field/testing';
import { DesktopPortsProvider } from './ports/context';
import { createDesktopPorts } from './ports/createPorts';
import type { FieldState, TimerSnapshot } from './ports/types';
import { createFakeBridge, flush, type FakeBridge } from './testing/fakeBridge';
import { focusingSnapshot, idleSnapshot } from './testing/snapshots';
import { silentEngine } from './testing/silentEngine';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const snapshot = idleSnapshot;
const running = focusingSnapshot;

const presence = (extra: object = {}) => ({
  connection: 'connected',
  visibleCount: 1,
  members: [{ slot: 2, resting: false, stale: false }],
  receivedEmote: null,
  measurementRevision: 4,
  visitGeneration: 3,
  ...extra,
});

function commitCounter() {
  const counter = { commits: 0 };
  const onRender = () => {
    counter.commits += 1;
  };
  return { counter, onRender };
}

async function mountCapsule(first: TimerSnapshot) {
  const bridge = createFakeBridge('capsule', { onboarding_done: 'true' });
  bridge.respond('timer_poll', () => first);
  bridge.respond('store_today_stats', () => ({ completedSessions: 0, focusedMinutes: 0, recentDays: [] }));
  bridge.respond('presence_summary', () => false);
  const ports = createDesktopPorts(bridge);
  const { counter, onRender } = commitCounter();
  render(
    <Profiler id="capsule" onRender={onRender}>
      <DesktopPortsProvider ports={ports}>
        <CapsuleApp createEngine={silentEngine} now={() => 1_000_000} />
      </DesktopPortsProvider>
    </Profiler>,
  );
  await act(flush);
  await act(flush);
  const deliver = async (event: string, payload: unknown) => {
    await act(async () => {
      bridge.push(event, payload);
      await flush();
    });
  };
  const relayed = () => bridge.emitted.filter((e) => e.label === 'overlay' && e.event === 'pelorine-field-state');
  return { bridge, counter, deliver, relayed };
}

describe('capsule page under the worker cycle', () => {
  it.each([
    ['waiting card', snapshot],
    ['running focus', running],
  ] as const)(
    '%s: snapshots differing only in revision and a repeated presence state commit nothing and relay nothing',
    async (_name, make) => {
      const { counter, deliver, relayed } = await mountCapsule(make(1));
      await deliver('pelorine-presence-state', presence());
      await deliver('timer-snapshot', make(2));
      const commits = counter.commits;
      const relays = relayed().length;
      expect(commits).toBeGreaterThan(0);

      for (let revision = 3; revision < 12; revision += 1) {
        await deliver('timer-snapshot', make(revision));
        await deliver('pelorine-presence-state', presence());
      }
      expect(counter.commits).toBe(commits);
      expect(relayed()).toHaveLength(relays);
    },
  );

  it('commits once for a changed snapshot or presence state, and relays only a changed field state', async () => {
    const { counter, deliver, relayed } = await mountCapsule(running(1));
    await deliver('pelorine-presence-state', presence());
    let commits = counter.commits;
    let relays = relayed().length;

    // A second of focus passes: shown on the card, nothing for the field.
    await deliver('timer-snapshot', running(2, { remaining: 1399, focused: 101 }));
    expect(counter.commits).toBe(commits + 1);
    expect(relayed()).toHaveLength(relays);
    commits = counter.commits;

    // An older revision with other content is still refused.
    await deliver('timer-snapshot', running(2, { remaining: 1000, focused: 500 }));
    expect(counter.commits).toBe(commits);

    // A paused timer changes the field state: one relay carrying it.
    await deliver('timer-snapshot', running(3, { state: 'paused', remaining: 1399, focused: 101 }));
    expect(relayed()).toHaveLength(relays + 1);
    expect((relayed().at(-1)!.payload as FieldState).paused).toBe(true);
    relays = relayed().length;
    commits = counter.commits;

    // Another member comes: one commit, one relay.
    await deliver(
      'pelorine-presence-state',
      presence({
        visibleCount: 2,
        members: [
          { slot: 2, resting: false, stale: false },
          { slot: 5, resting: true, stale: false },
        ],
      }),
    );
    expect(counter.commits).toBe(commits + 1);
    expect(relayed()).toHaveLength(relays + 1);
    expect((relayed().at(-1)!.payload as FieldState).members.map((m) => m.slot)).toEqual([2, 5]);
  });

  it('answers every field state request with the current state, changed or not', async () => {
    const { bridge, deliver, relayed } = await mountCapsule(running(1));
    await deliver('pelorine-presence-state', presence());
    const current = relayed().at(-1)!.payload as FieldState;
    const before = relayed().length;
    for (let i = 0; i < 3; i += 1) await deliver('pelorine-field-state-request', null);
    expect(relayed()).toHaveLength(before + 3);
    for (const sent of relayed().slice(before)) expect(sent.payload).toEqual(current);
    expect(current).toMatchObject({ view: 'focus', focusSequence: 1, presenceRevision: 4 });
    expect(bridge.listenerCount('pelorine-field-state-request')).toBe(1);
  });
});

async function mountOverlay() {
  const bridge: FakeBridge = createFakeBridge('overlay');
  bridge.respond('measurement_display_challenge', () => null);
  const ports = createDesktopPorts(bridge);
  const { counter, onRender } = commitCounter();
  const rendered = render(
    <Profiler id="overlay" onRender={onRender}>
      <DesktopPortsProvider ports={ports}>
        <CompanionField random={scriptedRandom([], 0.5)} reducedMotion={false} />
      </DesktopPortsProvider>
    </Profiler>,
  );
  await act(flush);
  const deliver = async (event: string, payload: unknown) => {
    await act(async () => {
      bridge.push(event, payload);
      await flush();
    });
  };
  return { counter, deliver, rendered };
}

describe('overlay page under the worker cycle', () => {
  it('commits nothing for repeated field and presence states, and once for a changed field state', async () => {
    const { counter, deliver, rendered } = await mountOverlay();
    const state = focusState({ members: [member(2, { character: 'bird-sparrow' })] });
    await deliver('pelorine-field-state', state);
    await deliver('pelorine-presence-state', presence());
    const commits = counter.commits;

    for (let revision = 2; revision < 10; revision += 1) {
      await deliver('pelorine-field-state', structuredClone(state));
      await deliver('pelorine-presence-state', presence());
      await deliver('timer-snapshot', running(revision));
    }
    expect(counter.commits).toBe(commits);

    await deliver('pelorine-field-state', { ...state, members: [member(2, { character: 'bird-sparrow', stale: true })] });
    expect(counter.commits).toBe(commits + 1);
    expect(rendered.container.querySelector('[data-testid="field-member"]')!.className).toBe('is-stale');
  });
});
