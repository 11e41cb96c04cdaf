// A recording stand-in for the Web Audio context, for the engine's tests.
export type ParamCall = [string, ...number[]];

export class FakeParam {
  calls: ParamCall[] = [];
  constructor(
    public value = 1,
    withHold = true,
  ) {
    if (!withHold) (this as { cancelAndHoldAtTime?: unknown }).cancelAndHoldAtTime = undefined;
  }
  setValueAtTime(v: number, t: number) {
    this.calls.push(['set', v, t]);
  }
  linearRampToValueAtTime(v: number, t: number) {
    this.calls.push(['linear', v, t]);
  }
  exponentialRampToValueAtTime(v: number, t: number) {
    this.calls.push(['exponential', v, t]);
  }
  cancelScheduledValues(t: number) {
    this.calls.push(['cancel', t]);
  }
  cancelAndHoldAtTime?(t: number) {
    this.calls.push(['hold', t]);
  }
}

class FakeNode {
  connected: unknown[] = [];
  disconnected = false;
  connect(target: unknown) {
    this.connected.push(target);
    return target;
  }
  disconnect() {
    this.disconnected = true;
  }
}

export class FakeGain extends FakeNode {
  gain: FakeParam;
  constructor(withHold: boolean) {
    super();
    this.gain = new FakeParam(1, withHold);
  }
}

export class FakeSource extends FakeNode {
  buffer: unknown = null;
  loop = false;
  started = false;
  stopped = false;
  onended: (() => void) | null = null;
  start() {
    this.started = true;
  }
  stop() {
    this.stopped = true;
  }
}

export class FakeOscillator extends FakeNode {
  type = 'sine';
  frequency = new FakeParam(440);
  startAt = -1;
  stopAt = -1;
  start(t: number) {
    this.startAt = t;
  }
  stop(t: number) {
    this.stopAt = t;
  }
}

export class FakeAudioContext {
  state: 'suspended' | 'running' | 'closed' = 'suspended';
  currentTime = 0;
  destination = { name: 'destination' };
  gains: FakeGain[] = [];
  sources: FakeSource[] = [];
  oscillators: FakeOscillator[] = [];
  decoded: ArrayBuffer[] = [];
  closed = false;
  /** When set, `resume` waits for this promise. */
  resumeGate: Promise<void> | null = null;
  constructor(readonly withHold = true) {}
  async resume() {
    if (this.resumeGate) await this.resumeGate;
    this.state = 'running';
  }
  async close() {
    this.closed = true;
    this.state = 'closed';
  }
  createGain() {
    const g = new FakeGain(this.withHold);
    this.gains.push(g);
    return g;
  }
  createBufferSource() {
    const s = new FakeSource();
    this.sources.push(s);
    return s;
  }
  createOscillator() {
    const o = new FakeOscillator();
    this.oscillators.push(o);
    return o;
  }
  async decodeAudioData(bytes: ArrayBuffer) {
    this.decoded.push(bytes);
    return { duration: 71, bytes };
  }
}
