#!/usr/bin/env node
// Builds the interface: media, type check, bundle. The desktop build calls this with
// --out-dir <dir> so that each build tree gets its own output; the default is ./dist.
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const outIndex = args.indexOf('--out-dir');
const outDir = resolve(outIndex >= 0 ? args[outIndex + 1] : join(root, 'dist'));

if (!existsSync(join(root, 'node_modules', '.package-lock.json'))) {
  console.error('client-desktop/web: node_modules is missing; run scripts/bootstrap (it runs npm ci) first');
  process.exit(2);
}

const env = { ...process.env, CORVANE_WEB_OUT_DIR: outDir, CORVANE_WEB_PUBLIC_DIR: `${outDir}.media` };
const steps = [
  ['node', [join(root, 'scripts/generate-media.mjs')]],
  ['node', [join(root, 'node_modules/typescript/bin/tsc'), '--noEmit', '-p', join(root, 'tsconfig.build.json')]],
  ['node', [join(root, 'node_modules/vite/bin/vite.js'), 'build', '--logLevel', 'warn']],
];
for (const [command, commandArgs] of steps) {
  const result = spawnSync(command, commandArgs, { cwd: root, env, stdio: 'inherit' });
  if (result.status !== 0) process.exit(result.status ?? 1);
}
