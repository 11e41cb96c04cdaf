// The maker's web origin of this build (see webOrigin.config.ts) and the
// privacy page on it; the native side allows exactly this privacy URL.
declare const __PELORINE_WEB_ORIGIN__: string;

export const WEB_ORIGIN: string = __PELORINE_WEB_ORIGIN__;
export const PRIVACY_URL = `${WEB_ORIGIN}/privacy/`;
