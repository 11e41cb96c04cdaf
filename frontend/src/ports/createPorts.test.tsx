import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { createFakeBridge, flush } from '../testing/fakeBridge';
import { useDesktopPorts } from './context';
import { createDesktopPorts } from './createPorts';

describe('choosing the ports', () => {
  it('gives display measurement to the overlay only, in the documented member order', async () => {
    const overlay = createDesktopPorts(createFakeBridge('overlay'));
    expect(Object.keys(overlay)).toEqual([
      'timer',
      'presence',
      'surface',
      'field',
      'store',
      'measurement',
      'displayMeasurement',
      'uiCommands',
    ]);
    for (const label of ['capsule', 'history', 'feedback']) {
      expect(createDesktopPorts(createFakeBridge(label)).displayMeasurement).toBeUndefined();
    }
  });

  it('relays the field only from the capsule, which any unknown label is too', async () => {
    for (const [label, relays] of [
      ['capsule', true],
      ['something-else', true],
      ['history', false],
      ['feedback', false],
    ] as const) {
      const bridge = createFakeBridge(label);
      createDesktopPorts(bridge);
      await flush();
      expect(bridge.listenerCount('pelorine-field-state-request'), label).toBe(relays ? 1 : 0);
      expect(
        bridge.emitted.map((e) => [e.label, e.event]),
        label,
      ).toEqual(relays ? [['overlay', 'pelorine-field-state']] : []);
    }
  });

  it('answers locally outside the shell, without the shell-only operations', async () => {
    const ports = createDesktopPorts(null);
    expect(ports.displayMeasurement).toBeUndefined();
    expect(ports.presence.retryConnection).toBeUndefined();
    expect(await ports.presence.summary()).toBe(false);
    expect(ports.presence.snapshot().connection).toBe('connecting');
    for (const op of ['shareImage', 'appVersion', 'beginWindowDrag', 'quitApp', 'openPrivacyPolicy'] as const) {
      expect(ports.uiCommands[op]).toBeUndefined();
    }
    expect(await ports.uiCommands.reportIssue!()).toBe('sent');
    expect(await ports.surface.setSurface('card', 200)).toBe(true);
  });

  it('fails a view that asks for the ports outside the provider', () => {
    function Probe() {
      useDesktopPorts();
      return <p>ok</p>;
    }
    const quiet = console.error;
    console.error = () => undefined;
    try {
      expect(() => render(<Probe />)).toThrow('Desktop ports were not provided');
    } finally {
      console.error = quiet;
    }
    expect(screen.queryByText('ok')).toBeNull();
  });
});
