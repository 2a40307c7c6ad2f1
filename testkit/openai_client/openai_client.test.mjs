// The official openai client, pointed at the local model proxy with the local capability as its
// API key, streams a chat completion and a response from the fake model gateway; an event reaches
// it while the gateway still holds the rest of the answer, not once the answer has ended.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';

import OpenAI from 'openai';

let host;
let lines;
let proxy;

before(async () => {
  host = spawn(process.env.LLM_PROXY_HOST, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  lines = createInterface({ input: host.stdout });
  const [line] = await once(lines, 'line');
  proxy = JSON.parse(line);
});

// The gateway's next stream sends its first event and then holds the rest.
async function stallNextStream() {
  const answered = once(lines, 'line');
  host.stdin.write('stall_next_stream\n');
  const [line] = await answered;
  assert.equal(line, 'stall_next_stream: ok');
}

after(async () => {
  host.stdin.end();
  await once(host, 'exit');
});

test('a streamed chat completion arrives event by event', async () => {
  const client = new OpenAI({ baseURL: proxy.base_url, apiKey: proxy.api_key, maxRetries: 0 });
  // Only a proxy that relays each event as it comes hands over the first one while the gateway
  // holds the rest; a buffering proxy would wait for the end of the answer.
  await stallNextStream();
  const held = await client.chat.completions.create({
    model: 'corvane-chat',
    messages: [{ role: 'user', content: 'Say hello' }],
    stream: true,
  });
  let first;
  for await (const chunk of held) {
    first = chunk;
    break; // ends the request
  }
  assert.equal(first?.choices[0]?.delta?.role, 'assistant');

  const stream = await client.chat.completions.create({
    model: 'corvane-chat',
    messages: [{ role: 'user', content: 'Say hello' }],
    stream: true,
  });
  let text = '';
  let events = 0;
  for await (const chunk of stream) {
    events += 1;
    text += chunk.choices[0]?.delta?.content ?? '';
  }
  assert.equal(text, 'Hello, world!');
  assert.equal(events, 6);
});

test('a streamed response and a whole completion', async () => {
  const client = new OpenAI({ baseURL: proxy.base_url, apiKey: proxy.api_key, maxRetries: 0 });
  const stream = await client.responses.create({ model: 'corvane-chat', input: 'Say hello', stream: true });
  let text = '';
  for await (const event of stream) {
    if (event.type === 'response.output_text.delta') text += event.delta;
  }
  assert.equal(text, 'Hello, world!');
  const whole = await client.chat.completions.create({
    model: 'corvane-chat',
    messages: [{ role: 'user', content: 'Say hello' }],
  });
  assert.equal(whole.choices[0].message.content, 'Hello, world!');
  const models = await client.models.list();
  assert.deepEqual(models.data.map((m) => m.id), ['corvane-chat']);
});

test('a wrong key is refused with the proxy error body', async () => {
  const client = new OpenAI({ baseURL: proxy.base_url, apiKey: 'cvlink_wrong', maxRetries: 0 });
  await assert.rejects(
    client.chat.completions.create({ model: 'corvane-chat', messages: [{ role: 'user', content: 'x' }] }),
    (error) => {
      assert.ok(error instanceof OpenAI.AuthenticationError);
      assert.equal(error.code, 'LLM_LOCAL_CAPABILITY_REQUIRED');
      assert.equal(error.type, 'corvane_link_error');
      assert.equal(error.message.includes('本机模型凭据无效'), true);
      return true;
    },
  );
});
