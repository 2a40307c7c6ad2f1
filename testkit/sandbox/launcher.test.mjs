// The launcher's own helpers that a person sees the result of: which program holds a port the
// sandbox could not carry out to this machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { portHolder } from './sandbox.mjs';

test('a taken port is named with the program and process that hold it', async () => {
  const server = createServer();
  await new Promise((listening) => server.listen(0, '127.0.0.1', listening));
  try {
    const { port } = server.address();
    assert.equal(portHolder(port), `node (pid ${process.pid})`);
  } finally {
    await new Promise((closed) => server.close(closed));
  }
});

test('a free port has no holder', async () => {
  const server = createServer();
  await new Promise((listening) => server.listen(0, '127.0.0.1', listening));
  const { port } = server.address();
  await new Promise((closed) => server.close(closed));
  assert.equal(portHolder(port), null);
});
