import { act, cleanup, render } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { RootSwitch } from './RootSwitch';
import { createDesktopPorts } from './ports/createPorts';
import { initialFieldState } from './ports/defaults';
import { createFakeBridge, flush } from './testing/fakeBridge';

afterEach(cleanup);

describe('root switch', () => {
  it('picks the window content from the label', () => {
    const cases: [string, string][] = [
      ['capsule', 'main.widget-root'],
      ['history', 'main.history-window'],
      ['feedback', 'main.feedback-window'],
      ['something-else', 'main.widget-root'],
    ];
    for (const [label, shown] of cases) {
      const { container, unmount } = render(<RootSwitch label={label} ports={createDesktopPorts(null)} />);
      expect(container.querySelectorAll('main').length, label).toBe(1);
      expect(container.querySelector(shown), label).not.toBeNull();
      unmount();
    }
  });

  it('shows the companion field in the overlay, following the relayed state, and stops listening when it goes', async () => {
    const bridge = createFakeBridge('overlay');
    const ports = createDesktopPorts(bridge);
    const { container, unmount } = render(
      <StrictMode>
        <RootSwitch label="overlay" ports={ports} />
      </StrictMode>,
    );
    await act(flush);
    const field = () => container.querySelector('main.field')!;
    expect(field().getAttribute('aria-hidden')).toBe('true');
    expect(bridge.listenerCount('pelorine-field-state')).toBe(1);

    act(() => bridge.push('pelorine-field-state', { ...initialFieldState(), view: 'focus', strength: 'weak' }));
    expect(field().getAttribute('aria-hidden')).toBeNull();
    expect(field().className).toBe('field field--weak');
    expect(container.querySelector('[data-testid="field-self"]')).not.toBeNull();

    unmount();
    expect(bridge.listenerCount('pelorine-field-state')).toBe(0);
  });
});
