// The maker's web origin the page links to (privacy page, share image
// address). CMake passes the build setting PELORINE_WEB_ORIGIN; a page built
// on its own uses the same reserved default as an unconfigured native build.
export const webOrigin = process.env.PELORINE_WEB_ORIGIN || 'https://pelorine.example';

export const webOriginDefine = {
  __PELORINE_WEB_ORIGIN__: JSON.stringify(webOrigin),
};
