// Lints the page: hooks rules, no import cycles, and folder zones that keep
// the views on hooks rather than on the port implementations.
import js from '@eslint/js';
import { createNodeResolver, flatConfigs as importX } from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

// Folders whose components render; a component reaches the ports through
// hooks (hooks/ or the use*.ts beside it), never directly.
const VIEWS = ['./src/capsule', './src/windows', './src/field', './src/share'];
// Every module of those folders but the hooks and the tests (with their
// shared helpers, testing.ts): the components and the pure rules they use.
const VIEW_MODULES = ['**/!(*.test).tsx', '**/!(use*|*.test|testing).ts'];
// The ports a view may import: their types only.
const PORT_IMPLEMENTATIONS = './src/ports';
const PORT_TYPES = ['types.ts'];
// Hooks that hand out a whole port; a view asks for its task instead
// (useTodayStats, useWindowDrag...).
const WHOLE_PORT_HOOKS = ['useStorePort', 'usePresencePort', 'useSurfacePort', 'useUiCommands', 'useDisplayMeasurement'];
// The capsule's views take their values and commands as props: only its
// entry (CapsuleApp.tsx) makes the store and calls the controller.
const CAPSULE_VIEWS = './src/capsule/!(CapsuleApp|*.test).tsx';
const CAPSULE_STATE = ['./src/capsule/capsuleStore.ts', './src/capsule/use*.ts'];

export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**', 'src/sprites/images.generated.ts'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  importX.recommended,
  importX.typescript,
  {
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.browser, ...globals.node },
    },
    settings: {
      'import-x/resolver-next': [createNodeResolver({ extensions: ['.ts', '.tsx', '.js', '.mjs'] })],
    },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      // The classic pair; the compiler-backed rules of the recommended set
      // flag the latest-value ref pattern the hooks rely on throughout.
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      'import-x/no-cycle': 'error',
      'import-x/no-restricted-paths': [
        'error',
        {
          zones: VIEWS.map((folder) => ({
            target: VIEW_MODULES.map((modules) => `${folder}/${modules}`),
            from: PORT_IMPLEMENTATIONS,
            except: PORT_TYPES,
            message: 'Views reach the ports through hooks/; only the port types are theirs to import.',
          })).concat(
            CAPSULE_STATE.map((from) => ({
              target: CAPSULE_VIEWS,
              from,
              message: 'A capsule view takes its values and commands as props from CapsuleApp, not from the store or a concern hook.',
            })),
          ),
        },
      ],
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
  {
    files: VIEWS.flatMap((folder) => VIEW_MODULES.map((modules) => `${folder.slice(2)}/${modules}`)),
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            {
              regex: '(^|/)hooks(/index)?$',
              importNames: WHOLE_PORT_HOOKS,
              message: 'Views call a task hook (useTodayStats, useWindowDrag...), not a hook that hands out a whole port.',
            },
          ],
        },
      ],
    },
  },
  // A hook's closures use only names declared above them: wiring that reads
  // a later hook's result hides a cycle between the hooks.
  {
    files: ['src/capsule/**/*.{ts,tsx}', 'src/hooks/**/*.ts'],
    rules: {
      '@typescript-eslint/no-use-before-define': [
        'error',
        { functions: false, classes: true, variables: true, typedefs: false, ignoreTypeReferences: true },
      ],
    },
  },
  // The shell's bridge script, injected into every page as a classic script;
  // the lint script passes it from the repository root.
  { files: ['src/shell/bridge_page.js'], languageOptions: { sourceType: 'script' } },
);
