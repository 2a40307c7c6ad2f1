// Fake WorkBuddy command line ("codebuddy"), run by Node as WorkBuddy's own would be:
//   plugin marketplace list                      -> JSON array of {"name": ...}
//   plugin marketplace add --name NAME SOURCE    -> registers NAME in the state file
//   plugin marketplace update NAME               -> refreshes NAME
// The state lives in $CODEBUDDY_CONFIG_DIR/plugins/known_marketplaces.json. Every call is
// appended to calls.jsonl beside this script; fake_workbuddy.json beside it (optional) asks for
// misbehaviour: {"hang": true}, {"fail": {"status": 1, "stderr": "...", "stdout": "..."}},
// {"list_extra": [names]}, {"list_hidden": [names]}, {"ignore_changes": true}.
'use strict';
const fs = require('fs');
const path = require('path');

const behaviourFile = path.join(__dirname, 'fake_workbuddy.json');
const behaviour = fs.existsSync(behaviourFile) ? JSON.parse(fs.readFileSync(behaviourFile, 'utf8')) : {};
const args = process.argv.slice(2);
fs.appendFileSync(path.join(__dirname, 'calls.jsonl'), JSON.stringify({
  args,
  config_dir: process.env.CODEBUDDY_CONFIG_DIR ?? null,
  electron_run_as_node: process.env.ELECTRON_RUN_AS_NODE ?? null,
  node_options: process.env.NODE_OPTIONS ?? null,
}) + '\n');

if (behaviour.hang) {
  setInterval(() => {}, 1000);
  return;
}
if (behaviour.fail) {
  process.stdout.write(behaviour.fail.stdout ?? '');
  process.stderr.write(behaviour.fail.stderr ?? '');
  process.exit(behaviour.fail.status ?? 1);
}

const configDir = process.env.CODEBUDDY_CONFIG_DIR;
if (!configDir) {
  process.stderr.write('CODEBUDDY_CONFIG_DIR is not set\n');
  process.exit(2);
}
const stateFile = path.join(configDir, 'plugins', 'known_marketplaces.json');
const readState = () => (fs.existsSync(stateFile) ? JSON.parse(fs.readFileSync(stateFile, 'utf8')) : {});
const writeState = (state) => {
  if (behaviour.ignore_changes) return;
  fs.mkdirSync(path.dirname(stateFile), { recursive: true });
  fs.writeFileSync(stateFile, JSON.stringify(state, null, 2));
};

const [group, sub, verb, ...rest] = args;
if (group !== 'plugin' || sub !== 'marketplace') {
  process.stderr.write(`unknown command: ${args.join(' ')}\n`);
  process.exit(64);
}
const state = readState();
if (verb === 'list') {
  const hidden = new Set(behaviour.list_hidden ?? []);
  const names = Object.keys(state).filter((name) => !hidden.has(name)).concat(behaviour.list_extra ?? []);
  process.stdout.write(JSON.stringify(names.map((name) => ({ name, source: state[name]?.source ?? null }))) + '\n');
} else if (verb === 'add' && rest.length === 3 && rest[0] === '--name') {
  const [, name, source] = rest;
  if (state[name]) {
    process.stderr.write(`marketplace ${name} already exists\n`);
    process.exit(1);
  }
  state[name] = { source: { source: 'url', url: source }, lastUpdated: new Date().toISOString() };
  writeState(state);
  process.stdout.write(`Added marketplace ${name}\n`);
} else if (verb === 'update' && rest.length === 1) {
  const name = rest[0];
  if (!state[name]) {
    process.stderr.write(`marketplace ${name} not found\n`);
    process.exit(1);
  }
  state[name].lastUpdated = new Date().toISOString();
  writeState(state);
  process.stdout.write(`Updated marketplace ${name}\n`);
} else {
  process.stderr.write(`unknown marketplace command: ${args.join(' ')}\n`);
  process.exit(64);
}
