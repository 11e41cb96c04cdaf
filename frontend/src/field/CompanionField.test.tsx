import { act, cleanup, render } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DesktopPortsProvider } from '../ports/context';
import { createDesktopPorts } from '../ports/createPorts';
import { parsePresenceSnapshot } from '../ports/payloads';
import type { FieldState } from '../ports/types';
import { EMOTES, spriteFor } from '../sprites';
import { createFakeBridge, flush, type FakeBridge } from '../testing/fakeBridge';
import { CompanionField } from './CompanionField';
import { viewStamp } from './displayLoop';
import { focusState, member, scriptedRandom } from './testing';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

interface Options {
  reducedMotion?: boolean;
  random?: number[];
  strict?: boolean;
  /** Held by the field port before the view mounts (capsule side, which holds what it publishes). */
  initial?: FieldState;
}

async function mountField(options: Options = {}) {
  const bridge = createFakeBridge(options.initial ? 'capsule' : 'overlay');
  const ports = createDesktopPorts(bridge);
  if (options.initial) ports.field.publish(options.initial);
  const random = scriptedRandom(options.random ?? []);
  const tree = (
    <DesktopPortsProvider ports={ports}>
      <CompanionField random={random} reducedMotion={options.reducedMotion} />
    </DesktopPortsProvider>
  );
  const rendered = render(options.strict ? <StrictMode>{tree}</StrictMode> : tree);
  await act(flush);
  const push = (state: FieldState) => act(() => bridge.push('pelorine-field-state', state));
  const field = () => rendered.container.querySelector('main')!;
  const self = () => rendered.container.querySelector<HTMLImageElement>('[data-testid="field-self"]')!;
  const members = () => [...rendered.container.querySelectorAll<HTMLImageElement>('[data-testid="field-member"]')];
  const box = (image: HTMLImageElement) => image.parentElement as HTMLSpanElement;
  return { bridge, random, rendered, push, field, self, members, box };
}

describe('companion field', () => {
  it('is a 320 x 264 field hidden from assistive technology until a focus period, break or prompt shows', async () => {
    const { field, push } = await mountField();
    expect(field().className).toBe('field field--normal');
    expect(field().getAttribute('aria-label')).toBe('PELORINE field overlay');
    expect(field().getAttribute('aria-hidden')).toBe('true');
    for (const [view, hidden] of [
      ['focus', null],
      ['breaking', null],
      ['breakPrompt', null],
      ['settings', 'true'],
      ['onboarding', 'true'],
      ['idle', 'true'],
    ] as const) {
      push(focusState({ view, strength: 'weak' }));
      expect(field().getAttribute('aria-hidden'), view).toBe(hidden);
      expect(field().className).toBe('field field--weak');
    }
  });

  it('draws the first seven members at their start spots, then the own companion', async () => {
    const { push, members, self, box } = await mountField({ reducedMotion: true });
    // The capsule's members come from the presence port, which gives slot 7 a dog-shiba.
    const presence = parsePresenceSnapshot({
      measurementRevision: 1,
      visitGeneration: 1,
      connection: 'connected',
      visibleCount: 8,
      members: [0, 1, 9, 3, 4, 5, 7, 2].map((slot) => ({ slot, resting: false, stale: false })),
      receivedEmote: null,
    })!;
    push(focusState({ members: presence.members, selfCharacter: 'rabbit' }));
    const drawn = members();
    expect(drawn).toHaveLength(7);
    expect(drawn.map((img) => box(img).style.transform)).toEqual([
      'translate(18px, 92px)',
      'translate(112px, 58px)',
      'translate(224px, 100px)', // slot 9, third in the list
      'translate(158px, 148px)',
      'translate(54px, 170px)',
      'translate(250px, 176px)',
      'translate(14px, 208px)', // slot 7, seventh in the list
    ]);
    expect(drawn[6]!.dataset.character).toBe('dog-shiba');
    expect(drawn.every((img) => img.alt === '実在する誰かの気配' && img.width === 48 && img.height === 48)).toBe(true);
    expect(box(self()).style.transform).toBe('translate(200px, 192px)');
    expect(self().alt).toBe('自分の相棒');
    expect(self().dataset.character).toBe('rabbit');
    expect(box(self()).nextSibling).toBeNull();
  });

  it('reads an unknown own or member character as cat-tabby instead of failing', async () => {
    const { push, members, self } = await mountField();
    push(focusState({ members: [member(1, { character: 'dragon' }), member(2, { character: 'Rabbit' })], selfCharacter: 'unicorn' }));
    expect(members().map((img) => img.dataset.character)).toEqual(['cat-tabby', 'cat-tabby']);
    expect(self().dataset.character).toBe('cat-tabby');
    expect(self().getAttribute('src')).toBe(spriteFor('cat-tabby', 'stand-a'));
  });

  it('breathes by (counter + phase) parity and draws rest and stretch as such', async () => {
    const { push, members, self, box } = await mountField();
    push(focusState({ members: [member(1)], selfCue: null }));
    const pose = (img: HTMLImageElement) => [img.getAttribute('src'), img.dataset.pose];
    expect(pose(self())).toEqual([spriteFor('cat-tabby', 'stand-a'), 'stand']);
    expect(pose(members()[0]!)).toEqual([spriteFor('dog-shiba', 'stand-b'), 'stand']);
    act(() => vi.advanceTimersByTime(1_500));
    expect(pose(self())).toEqual([spriteFor('cat-tabby', 'stand-b'), 'stand']);
    expect(pose(members()[0]!)).toEqual([spriteFor('dog-shiba', 'stand-a'), 'stand']);

    push(focusState({ members: [member(1, { resting: true })], paused: true, selfCue: null }));
    expect(pose(self())).toEqual([spriteFor('cat-tabby', 'rest'), 'rest']);
    expect(box(self()).className).toBe('field-creature is-resting');
    expect(pose(members()[0]!)).toEqual([spriteFor('dog-shiba', 'rest'), 'rest']);

    push(focusState({ members: [member(1, { resting: true })], paused: true, selfCue: { kind: 'stretch', sequence: 1 } }));
    expect(pose(self())).toEqual([spriteFor('cat-tabby', 'stand-a'), 'stretch']);
    expect(box(self()).className).toBe('field-creature is-stretching');
    act(() => vi.advanceTimersByTime(1_500));
    expect(pose(self())).toEqual([spriteFor('cat-tabby', 'rest'), 'rest']);
  });

  it('holds frame "a" under reduced motion', async () => {
    const { push, members, self } = await mountField({ reducedMotion: true });
    push(focusState({ members: [member(1)] }));
    act(() => vi.advanceTimersByTime(4_500));
    expect([self(), ...members()].map((img) => img.getAttribute('src'))).toEqual([
      spriteFor('cat-tabby', 'stand-a'),
      spriteFor('dog-shiba', 'stand-a'),
    ]);
  });

  it('glides a walk over its computed duration through the style', async () => {
    // Own companion: walk wait 5,000 ms, no sit, then anywhere to (0, 0).
    const { push, self, box } = await mountField({ random: [0, 1, 0.9, 0, 0, 0, 0] });
    push(focusState());
    expect(box(self()).style.transitionDuration).toBe('0ms');
    act(() => vi.advanceTimersByTime(5_000));
    expect(box(self()).style.transform).toBe('translate(0px, 44px)');
    expect(box(self()).style.transitionDuration).toBe('6124ms');
    expect(self().dataset.pose).toBe('walk');
    act(() => vi.advanceTimersByTime(6_124));
    expect(self().dataset.pose).toBe('stand');
  });

  it('marks a stale member', async () => {
    const { push, members } = await mountField();
    push(focusState({ members: [member(1, { stale: true }), member(2)] }));
    expect(members().map((img) => img.className)).toEqual(['is-stale', '']);
  });

  it('shows an emote chip sized from its glyph above the companion', async () => {
    const { push, rendered } = await mountField();
    push(focusState({ members: [member(4, { emote: { kind: 'kira', sequence: 3, slot: 4 } })], selfEmote: { kind: 'dots', sequence: 1 } }));
    const chip = (id: string) => rendered.container.querySelector<HTMLSpanElement>(`[data-testid="${id}"]`);
    const own = chip('field-emote-self')!;
    expect([own.style.width, own.style.height, own.style.left, own.style.top]).toEqual(['46px', '22px', '1px', '-28px']);
    const glyph = own.querySelector('img')!;
    expect([glyph.className, glyph.alt, glyph.width, glyph.height]).toEqual(['field-emote', '', 36, 12]);
    expect(glyph.getAttribute('src')).toBe(EMOTES[0]!.image);
    expect(own.parentElement!.className).toBe('field-creature');
    expect(chip('field-emote-member')!.style.width).toBe('37px');
    act(() => vi.advanceTimersByTime(2_200));
    expect(chip('field-emote-self')).toBeNull();
    expect(chip('field-emote-member')).toBeNull();
  });

  it('changes no DOM node when the same state is published again', async () => {
    const { push, field } = await mountField();
    const state = () =>
      focusState({
        members: [member(1, { emote: { kind: 'zz', sequence: 2, slot: 1 } }), member(8, { stale: true })],
        selfEmote: { kind: 'note', sequence: 4 },
        selfCue: { kind: 'stretch', sequence: 1 },
      });
    push(state());
    // Past the chip and the stretch, which must not come back.
    act(() => vi.advanceTimersByTime(2_500));
    const changes: MutationRecord[] = [];
    const observer = new MutationObserver((records) => changes.push(...records));
    observer.observe(field().parentElement!, { subtree: true, childList: true, attributes: true, characterData: true });
    for (let i = 0; i < 4; i += 1) push(state());
    await act(flush);
    changes.push(...observer.takeRecords());
    observer.disconnect();
    expect(changes.map((c) => `${c.type} ${c.attributeName ?? ''}`)).toEqual([]);
  });

  it('leaves no timer behind when a companion leaves or the view unmounts', async () => {
    const { push, rendered } = await mountField();
    push(focusState({ members: [member(1), member(2)], selfEmote: { kind: 'dots', sequence: 1 } }));
    await act(flush);
    // Per companion a walk wait and a sit loop, one chip, the breath tick and the display loop's next ask.
    const before = vi.getTimerCount();
    expect(before).toBe(9);
    push(focusState({ members: [member(1)], selfEmote: { kind: 'dots', sequence: 1 } }));
    await act(flush);
    expect(vi.getTimerCount()).toBe(before - 2);
    rendered.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('keeps roaming and emoting when a strict-mode root mounts it twice', async () => {
    const { self, rendered } = await mountField({
      strict: true,
      random: [0, 1, 0.9, 0, 0, 1, 0.9, 0],
      initial: focusState({ selfEmote: { kind: 'fuu', sequence: 1 } }),
    });
    const chip = () => rendered.container.querySelector('[data-testid="field-emote-self"]');
    expect(chip()).not.toBeNull();
    act(() => vi.advanceTimersByTime(2_200));
    expect(chip()).toBeNull();
    act(() => vi.advanceTimersByTime(5_000 - 2_200));
    expect(self().dataset.pose).toBe('walk');
  });
});

describe('display answers in the overlay', () => {
  function scriptChallenges(bridge: FakeBridge, state: () => FieldState) {
    let request = 0;
    bridge.respond('measurement_display_challenge', () => ({ request: ++request, ...viewStamp(state()), displayEpoch: 1 }));
  }
  const log = (bridge: FakeBridge) =>
    bridge.calls
      .filter((c) => c.command.startsWith('measurement_display'))
      .map((c) =>
        c.command === 'measurement_display_challenge' ? 'ask' : `receipt ${(c.args as { receipt: { state: string } }).receipt.state}`,
      );

  it('runs from mount, keeps running for an equal state and answers "cancelled" before asking for a changed one', async () => {
    let current = focusState({ members: [member(1)] });
    const bridge = createFakeBridge('overlay');
    scriptChallenges(bridge, () => current);
    const ports = createDesktopPorts(bridge);
    render(
      <DesktopPortsProvider ports={ports}>
        <CompanionField random={scriptedRandom()} reducedMotion />
      </DesktopPortsProvider>,
    );
    await act(flush);
    // The default state at mount: its challenge does not match it and is cancelled.
    expect(log(bridge)).toEqual(['ask', 'receipt cancelled']);
    act(() => bridge.push('pelorine-field-state', current));
    await act(flush);
    expect(log(bridge)).toEqual(['ask', 'receipt cancelled', 'ask']);

    act(() => bridge.push('pelorine-field-state', { ...current }));
    await act(flush);
    expect(log(bridge)).toHaveLength(3);

    current = { ...current, presenceRevision: 8 };
    act(() => bridge.push('pelorine-field-state', current));
    await act(flush);
    expect(log(bridge)).toEqual(['ask', 'receipt cancelled', 'ask', 'receipt cancelled', 'ask']);
  });

  it('is not run outside the overlay, whose ports have no display port', async () => {
    const bridge = createFakeBridge('capsule');
    render(
      <DesktopPortsProvider ports={createDesktopPorts(bridge)}>
        <CompanionField random={scriptedRandom()} />
      </DesktopPortsProvider>,
    );
    await act(flush);
    expect(log(bridge)).toEqual([]);
  });
});
