import { describe, expect, it } from 'vitest';
import { PRIVACY_URL, WEB_ORIGIN } from './webOrigin';

describe('web origin', () => {
  it('comes from the build and names the privacy page on it', () => {
    expect(WEB_ORIGIN).toBe(process.env.PELORINE_WEB_ORIGIN || 'https://pelorine.example');
    expect(PRIVACY_URL).toBe(`${WEB_ORIGIN}/privacy/`);
  });
});
