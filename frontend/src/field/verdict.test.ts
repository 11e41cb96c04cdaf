import { describe, expect, it } from 'vitest';
import type { FieldState } from '../ports/types';
import { focusState, member } from './testing';
import { captureMemberImages, displayVerdict, readField, type FieldReading, type ImageReading } from './verdict';

const drawnImage = (extra: Partial<ImageReading> = {}): ImageReading => ({
  inField: true,
  stale: false,
  sameSrc: true,
  sameCurrentSrc: true,
  complete: true,
  naturalWidth: 24,
  width: 48,
  height: 48,
  display: 'block',
  visibility: 'visible',
  opacity: '1',
  ...extra,
});

const reading = (extra: Partial<FieldReading> = {}): FieldReading => ({
  stopped: false,
  fieldInDocument: true,
  pageVisible: true,
  display: 'block',
  visibility: 'visible',
  opacity: '1',
  width: 320,
  height: 264,
  images: [drawnImage()],
  ...extra,
});

describe('display verdict', () => {
  it('judges by the first rule that matches', () => {
    const withMember = (extra: Partial<FieldState> = {}) => focusState({ members: [member(1)], ...extra });
    const cases: [string, FieldState, FieldReading, string][] = [
      ['drawn at normal', withMember(), reading(), 'drawn_normal'],
      [
        'weak with one visible member',
        withMember({ strength: 'weak' }),
        reading({ images: [drawnImage({ opacity: '0.32' })] }),
        'drawn_weak',
      ],
      ['breaking', withMember({ view: 'breaking' }), reading(), 'hidden'],
      ['break prompt', withMember({ view: 'breakPrompt' }), reading(), 'hidden'],
      ['settings', withMember({ view: 'settings' }), reading(), 'hidden'],
      ['strength hidden', withMember({ strength: 'hidden' }), reading(), 'hidden'],
      ['field display none', withMember(), reading({ display: 'none' }), 'hidden'],
      ['field visibility hidden', withMember(), reading({ visibility: 'hidden' }), 'hidden'],
      ['field opacity 0', withMember(), reading({ opacity: '0' }), 'hidden'],
      ['paused at normal', withMember({ paused: true }), reading(), 'paused'],
      ['paused at hidden', withMember({ paused: true, strength: 'hidden' }), reading(), 'hidden'],
      ['field of zero width', withMember(), reading({ width: 0 }), 'unready'],
      ['field of zero height', withMember(), reading({ height: 0 }), 'unready'],
      ['all members stale, nothing captured', withMember(), reading({ images: [] }), 'empty'],
      ['src changed since capture', withMember(), reading({ images: [drawnImage({ sameSrc: false })] }), 'unready'],
      ['resolved source changed', withMember(), reading({ images: [drawnImage({ sameCurrentSrc: false })] }), 'unready'],
      ['image box of zero size', withMember(), reading({ images: [drawnImage({ width: 0 })] }), 'unready'],
      ['image not loaded', withMember(), reading({ images: [drawnImage({ complete: false })] }), 'unready'],
      ['image without pixels', withMember(), reading({ images: [drawnImage({ naturalWidth: 0 })] }), 'unready'],
      ['image left the field', withMember(), reading({ images: [drawnImage({ inField: false })] }), 'unready'],
      ['image turned stale', withMember(), reading({ images: [drawnImage({ stale: true })] }), 'unready'],
      ['image display none', withMember(), reading({ images: [drawnImage({ display: 'none' })] }), 'unready'],
      ['image invisible', withMember(), reading({ images: [drawnImage({ visibility: 'hidden' })] }), 'unready'],
      ['image transparent', withMember(), reading({ images: [drawnImage({ opacity: '0' })] }), 'unready'],
      ['one of two images drawn', withMember(), reading({ images: [drawnImage({ sameSrc: false }), drawnImage()] }), 'drawn_normal'],
      ['page not visible', withMember(), reading({ pageVisible: false }), 'cancelled'],
      ['field gone', withMember(), reading({ fieldInDocument: false }), 'cancelled'],
      ['loop stopped', withMember(), reading({ stopped: true }), 'cancelled'],
      ['page hidden during a break', withMember({ view: 'breaking' }), reading({ pageVisible: false }), 'cancelled'],
    ];
    for (const [name, state, seen, verdict] of cases) {
      expect(displayVerdict(state, seen), name).toBe(verdict);
    }
  });
});

describe('display probes', () => {
  it('capture the member images that are not stale and notice a changed source', () => {
    const field = document.createElement('main');
    field.innerHTML = `
      <span><img data-testid="field-member" src="data:image/png;base64,AA=="></span>
      <span><img data-testid="field-member" class="is-stale" src="data:image/png;base64,AB=="></span>
      <span><img data-testid="field-self" src="data:image/png;base64,AC=="></span>`;
    document.body.append(field);
    const captured = captureMemberImages(field);
    expect(captured.map((c) => c.src)).toEqual(['data:image/png;base64,AA==']);

    expect(readField(field, captured, false).images[0]).toMatchObject({ inField: true, sameSrc: true, stale: false });
    captured[0]!.image.setAttribute('src', 'data:image/png;base64,AD==');
    expect(readField(field, captured, false).images[0]!.sameSrc).toBe(false);
    captured[0]!.image.remove();
    expect(readField(field, captured, false).images[0]!.inField).toBe(false);
    field.remove();
    expect(readField(field, captured, false)).toMatchObject({ fieldInDocument: false });
  });
});
