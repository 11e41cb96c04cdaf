// @vitest-environment node
// The capsule's lint zone, run through ESLint with the page's configuration:
// a view that reaches for the store or a concern hook is refused; the entry
// and the hooks themselves may.
import { resolve } from 'node:path';
import { ESLint } from 'eslint';
import { describe, expect, it } from 'vitest';

const root = resolve(import.meta.dirname, '../..');
// Only the zone rule runs: the cycle check would walk the whole page's imports.
const ZONE_RULE = 'import-x/no-restricted-paths';
const eslint = new ESLint({ cwd: root, ruleFilter: ({ ruleId }) => ruleId === ZONE_RULE });

async function refusals(file: string, code: string): Promise<string[]> {
  const [result] = await eslint.lintText(code, { filePath: resolve(root, file) });
  return result!.messages.filter((m) => m.ruleId === ZONE_RULE).map((m) => m.message.split(' imported')[0]!);
}

const STATE_IMPORTS = [
  "import { useCapsuleStore } from './useCapsuleStore';",
  "import { createCapsuleStore } from './capsuleStore';",
  "import { useVisitActions } from './useVisitActions';",
  "import { useMeasurement } from './useMeasurement';",
  'export const all = [useCapsuleStore, createCapsuleStore, useVisitActions, useMeasurement];',
].join('\n');

// Loading the linter and its TypeScript parser takes seconds on a loaded machine.
describe('the capsule lint zone', { timeout: 120_000 }, () => {
  it('refuses a view that imports the store or a concern hook', async () => {
    expect(await refusals('src/capsule/SettingsSheets.tsx', STATE_IMPORTS)).toEqual([
      'Unexpected path "./useCapsuleStore"',
      'Unexpected path "./capsuleStore"',
      'Unexpected path "./useVisitActions"',
      'Unexpected path "./useMeasurement"',
    ]);
  });

  it('lets the entry and the hooks reach them, and a view its task hooks', async () => {
    expect(await refusals('src/capsule/CapsuleApp.tsx', STATE_IMPORTS)).toEqual([]);
    expect(await refusals('src/capsule/useCapsuleController.ts', STATE_IMPORTS)).toEqual([]);
    expect(
      await refusals('src/capsule/WaitingCard.tsx', "import { useWindowDrag } from '../hooks';\nexport const f = useWindowDrag;"),
    ).toEqual([]);
  });
});
