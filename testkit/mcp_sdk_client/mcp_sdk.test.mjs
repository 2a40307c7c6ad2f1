// The official MCP TypeScript SDK client against `cvcli mcp serve` (and, with the fakes program,
// through corvane_link_mcp), over stdio. Paths come from the environment that ctest sets:
// CVCLI_BINARY, LINK_MCP_BINARY and MCP_E2E_FAKES (the fake broker and gateway program).
// Run by scripts/wine-run --driver, the programs are the Windows build's: each is started through
// CORVANE_WINE, and every host path they are given names the file on wine's drive Z:.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { createInterface } from "node:readline";
import { randomUUID } from "node:crypto";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ListToolsResultSchema } from "@modelcontextprotocol/sdk/types.js";

const cvcli = process.env.CVCLI_BINARY;
const here = new URL(".", import.meta.url).pathname;
const wine = process.env.CORVANE_WINE;
const programPath = (path) => (wine ? "Z:" + path.replaceAll("/", "\\") : path);
const launch = (program, args) => (wine ? [wine, [program, ...args]] : [program, args]);

// The pipe namespaces of this run; their folders go when the run ends, after every program.
const pipeNamespaces = [];
process.on("exit", () => {
  for (const name of pipeNamespaces) rmSync(join("/dev/shm/corvane-objects", name), { recursive: true, force: true });
});

// wine gives its programs the user profile's APPDATA from the registry, in place of the
// environment's: the profile's entry is pointed at the test's folder.
function setWineAppData(appdata) {
  const reg = spawnSync(wine, ["reg", "add", "HKCU\\Volatile Environment", "/v", "APPDATA", "/d", programPath(appdata), "/f"], {
    stdio: "ignore",
    timeout: 60_000,
  });
  assert.equal(reg.status, 0, `reg add APPDATA: ${reg.error ?? reg.status}`);
}

// A private simulated machine per test: its own APPDATA and pipe namespace, in a folder whose name
// carries a blank and Chinese characters (the programs get it through their environment, their
// command lines and the MCP calls' file paths).
function machine(t) {
  const root = mkdtempSync(join(tmpdir(), "corvane mcp-sdk 测试-"));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const appdata = join(root, "appdata");
  mkdirSync(appdata, { recursive: true });
  if (wine) setWineAppData(appdata);
  const pipeNamespace = `sdk-${process.pid}-${Math.random().toString(16).slice(2)}`;
  pipeNamespaces.push(pipeNamespace);
  return {
    root,
    appdata,
    env: {
      ...process.env,
      CORVANE_MACHINE_ROOT: programPath(join(root, "machine")),
      APPDATA: programPath(appdata),
      CORVANE_PIPE_NAMESPACE: pipeNamespace,
    },
  };
}

// Records every message the server sends, as parsed from its line, before the SDK sees it.
function recordMessages(transport) {
  const seen = [];
  let wrapped;
  Object.defineProperty(transport, "onmessage", {
    configurable: true,
    get: () => wrapped,
    set: (handler) => {
      wrapped = handler && ((message, extra) => {
        seen.push(message);
        handler(message, extra);
      });
    },
  });
  return seen;
}

async function connect(t, env, command = cvcli, args = ["mcp", "serve"]) {
  const [program, programArgs] = launch(command, args);
  const transport = new StdioClientTransport({ command: program, args: programArgs, env, stderr: "pipe" });
  let stderr = "";
  transport.stderr?.on("data", (chunk) => {
    stderr += chunk;
  });
  const seen = recordMessages(transport);
  const client = new Client({ name: "sdk-test", version: "1.0.0" });
  await client.connect(transport);
  t.after(() => client.close());
  return { client, seen, stderr: () => stderr };
}

function runRaw(env, lines, { closeAfterAnswers = lines.length } = {}) {
  return new Promise((resolve) => {
    const child = spawn(...launch(cvcli, ["mcp", "serve"]), { env, stdio: ["pipe", "pipe", "pipe"] });
    const out = [];
    let err = "";
    child.stderr.on("data", (chunk) => {
      err += chunk;
    });
    createInterface({ input: child.stdout }).on("line", (line) => {
      out.push(line);
      if (out.length === closeAfterAnswers) child.stdin.end();
    });
    for (const line of lines) child.stdin.write(line + "\n");
    if (closeAfterAnswers === 0) child.stdin.end();
    child.on("close", (code) => resolve({ code, out, err }));
  });
}

const initialize = (version) =>
  JSON.stringify({
    jsonrpc: "2.0",
    id: 1,
    method: "initialize",
    params: { protocolVersion: version, capabilities: {}, clientInfo: { name: "raw", version: "1" } },
  });

test("initialize with 2025-06-18 is echoed and tools/list is byte-exact", async (t) => {
  const m = machine(t);
  const { client, seen } = await connect(t, m.env);
  assert.equal(seen[0].result.protocolVersion, "2025-06-18");
  assert.deepEqual(seen[0].result.serverInfo, { name: "corvane-cvcli", title: "Corvane cvcli", version: "0.5.7" });
  assert.deepEqual(seen[0].result.capabilities, { tools: {} });
  const listed = await client.listTools();
  assert.equal(listed.tools.length, 8);
  assert.equal(listed.nextCursor, undefined);
  const raw = seen.at(-1).result.tools;
  assert.equal(JSON.stringify(raw), readFileSync(join(here, "expected_tools.json"), "utf8").trim());
});

test("an unknown protocol version is answered with the server default and a warning on stderr", async (t) => {
  const m = machine(t);
  const run = await runRaw(m.env, [initialize("2024-10-07")]);
  assert.equal(run.code, 0);
  assert.equal(run.out.length, 1);
  assert.equal(JSON.parse(run.out[0]).result.protocolVersion, "2025-11-25");
  assert.match(run.err, /client requested unsupported protocol version; falling back to server default/);
});

test("stdin closed after initialize ends with 0; before it with 1 and the error lines", async (t) => {
  const m = machine(t);
  const after = await runRaw(m.env, [initialize("2025-06-18")]);
  assert.equal(after.code, 0);
  assert.equal(after.out.length, 1);
  const before = await runRaw(m.env, [], { closeAfterAnswers: 0 });
  assert.equal(before.code, 1);
  assert.deepEqual(before.out, []);
  assert.match(before.err, /错误：MCP stdio 服务失败：connection closed: initialize request\n建议：请重新启动 Agent 与 cvcli MCP 服务\n错误码：UNKNOWN_ERROR\n/);
});

test("argument refusals and checks come back as tool errors", async (t) => {
  const m = machine(t);
  // A broken configuration file: the checks below answer before it is read.
  mkdirSync(join(m.appdata, "CVCLI"), { recursive: true });
  writeFileSync(join(m.appdata, "CVCLI", "config.toml"), "this is [not toml");
  const { client } = await connect(t, m.env);

  const refused = await client.callTool({ name: "ocr_status", arguments: { taskId: "t1" } });
  assert.equal(refused.isError, true);
  assert.deepEqual(refused.content, [
    { type: "text", text: "failed to deserialize parameters: unknown field `taskId`, expected `task_id`" },
  ]);
  assert.equal(refused.structuredContent, undefined);

  const wrongType = await client.callTool({ name: "asr_submit", arguments: { file_path: "C:\\a.wav", speaker: "true" } });
  assert.equal(wrongType.content[0].text, 'failed to deserialize parameters: invalid type: string "true", expected a boolean');

  const blank = await client.callTool({ name: "asr_status", arguments: { task_id: "   " } });
  assert.equal(blank.isError, true);
  assert.equal(
    blank.content[0].text,
    '{"error":{"code":"CONFIG_INVALID","message":"MCP 参数缺少非空字符串 task_id","request_id":null,"suggestion":"请按照 tools/list 返回的 inputSchema 修正参数"},"success":false}',
  );

  for (const path of ["a.pdf", "C:a.pdf", "\\docs\\a.pdf", ""]) {
    const relative = await client.callTool({ name: "ocr_submit", arguments: { file_path: path } });
    assert.equal(relative.isError, true, path);
    assert.deepEqual(relative.structuredContent, {
      error: {
        code: "CONFIG_INVALID",
        message: "ocr_submit 的 file_path 必须是绝对路径",
        request_id: null,
        suggestion: "请传入 Agent 已确认的本机绝对路径",
      },
      success: false,
    });
  }

  await assert.rejects(client.callTool({ name: "OCR_SUBMIT", arguments: {} }), /tool not found/);
});

// The fake broker and gateways as one program (see fakes/mcp_e2e_fakes_main.cpp).
async function startFakes(t, m) {
  const dataDir = join(m.appdata, "ai.corvane.vpn");
  const pipe = `\\\\.\\pipe\\corvane-link-cvcli-${randomUUID()}`;
  const child = spawn(...launch(process.env.MCP_E2E_FAKES, [programPath(dataDir), pipe]), {
    env: m.env,
    stdio: ["pipe", "pipe", "inherit"],
  });
  t.after(() => child.stdin.end());
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`the fakes ended with ${code}`)));
  });
  const fakes = JSON.parse(line);
  fakes.descriptor = programPath(join(dataDir, "cvcli_broker.json"));
  return fakes;
}

function gatewayEnv(m, fakes) {
  return {
    ...m.env,
    CVCLI_OCR_BASE_URL: fakes.ocr_base_url,
    CVCLI_ASR_BASE_URL: fakes.asr_base_url,
    CORVANE_TEST_COS_ENDPOINT: fakes.cos_endpoint,
  };
}

async function exerciseTools(client, seen, m) {
  const document = join(m.root, "扫描 件.pdf");
  writeFileSync(document, "%PDF-1.4\n% test document\n");
  const submitted = await client.callTool({ name: "ocr_submit", arguments: { file_path: programPath(document) } });
  assert.equal(submitted.isError, false, JSON.stringify(submitted));
  assert.equal(submitted.structuredContent.status, "submitted");
  assert.equal(submitted.structuredContent.source_file, "扫描 件.pdf");
  assert.deepEqual(submitted.structuredContent.next, ["ocr_status", "ocr_result"]);
  assert.match(submitted.structuredContent.request_id, /^req_[0-9a-f]{32}$/);
  const taskId = submitted.structuredContent.task_id;

  const status = await client.callTool({ name: "ocr_status", arguments: { task_id: ` ${taskId} ` } });
  assert.equal(status.isError, false, JSON.stringify(status));
  assert.equal(status.structuredContent.task_id, taskId);
  assert.equal(status.structuredContent.status.status, "running");

  // The speech-recognition call waits for its token; the capabilities call overtakes it.
  const before = seen.length;
  const [slow, fast] = await Promise.all([
    client.callTool({ name: "asr_status", arguments: { task_id: "task-0001" } }),
    client.callTool({ name: "capabilities", arguments: { include_planned: true } }),
  ]);
  assert.equal(slow.isError, false, JSON.stringify(slow));
  assert.equal(fast.structuredContent.capabilities.length, 7);
  const order = seen.slice(before).map((message) => message.result?.structuredContent?.capabilities ? "capabilities" : "asr_status");
  assert.deepEqual(order, ["capabilities", "asr_status"]);

  const json = await client.callTool({ name: "ocr_result", arguments: { task_id: taskId } });
  assert.equal(json.isError, false, JSON.stringify(json));
  assert.equal(json.structuredContent.format, "json");
  assert.deepEqual(json.structuredContent.result.artifacts, [{ media_type: "text/markdown", name: "out/mineru.md" }]);
  const markdown = await client.callTool({ name: "ocr_result", arguments: { task_id: taskId, format: "markdown" } });
  assert.equal(markdown.isError, false, JSON.stringify(markdown));
  assert.equal(markdown.structuredContent.markdown, "# Scan\n\nHello\n");

  // The speech tools: the upload goes to the same object store as the OCR upload.
  const talk = join(m.root, "会议 录音.mp3");
  writeFileSync(talk, Buffer.alloc(4096, 0x61));
  const asr = await client.callTool({ name: "asr_submit", arguments: { file_path: programPath(talk), num_speakers: 2 } });
  assert.equal(asr.isError, false, JSON.stringify(asr));
  assert.equal(asr.structuredContent.status, "submitted");
  assert.equal(asr.structuredContent.source_file, "会议 录音.mp3");
  assert.deepEqual(asr.structuredContent.next, ["asr_status", "asr_result", "asr_cancel"]);
  const asrTask = asr.structuredContent.task_id;
  const transcript = await client.callTool({ name: "asr_result", arguments: { task_id: asrTask, format: "text" } });
  assert.equal(transcript.isError, false, JSON.stringify(transcript));
  assert.equal(transcript.structuredContent.text, "你好\n世界");
  const asrJson = await client.callTool({ name: "asr_result", arguments: { task_id: asrTask } });
  assert.equal(asrJson.structuredContent.result.duration, 1.5);
  const cancelled = await client.callTool({ name: "asr_cancel", arguments: { task_id: asrTask } });
  assert.equal(cancelled.isError, false, JSON.stringify(cancelled));
  assert.equal(cancelled.structuredContent.status, "cancelled");
  assert.equal(cancelled.structuredContent.task_id, asrTask);
}

test("tool calls run against the gateway fakes, signed in through the broker", { skip: !process.env.MCP_E2E_FAKES }, async (t) => {
  const m = machine(t);
  const fakes = await startFakes(t, m);
  const env = {
    ...gatewayEnv(m, fakes),
    CVCLI_AUTH_PROVIDER: "link",
    CVCLI_LINK_BROKER_ENDPOINT: fakes.endpoint,
    CVCLI_LINK_BROKER_CAPABILITY: fakes.capability,
    CVCLI_LINK_BROKER_DESCRIPTOR: fakes.descriptor,
  };
  const { client, seen } = await connect(t, env);
  await exerciseTools(client, seen, m);
});

test("end to end: SDK client, bridge, cvcli, broker tokens, gateway", { skip: !process.env.MCP_E2E_FAKES }, async (t) => {
  const m = machine(t);
  const fakes = await startFakes(t, m);
  // The bridge starts cvcli from a folder whose name has a blank and Chinese characters.
  const programs = join(m.root, "程序 文件");
  mkdirSync(programs);
  const tool = join(programs, basename(cvcli));
  copyFileSync(cvcli, tool);
  chmodSync(tool, 0o755);
  const env = { ...gatewayEnv(m, fakes), CORVANE_CVCLI_PATH: programPath(tool), CVCLI_AUTH_PROVIDER: "standalone" };
  const { client, seen } = await connect(t, env, process.env.LINK_MCP_BINARY, []);
  assert.equal(seen[0].result.protocolVersion, "2025-06-18");
  await exerciseTools(client, seen, m);
});

const META_VERSION = "io.modelcontextprotocol/protocolVersion";
const META_CLIENT = "io.modelcontextprotocol/clientInfo";
const META_CAPABILITIES = "io.modelcontextprotocol/clientCapabilities";
const completeMeta = {
  [META_VERSION]: "2026-07-28",
  [META_CLIENT]: { name: "sdk-test", version: "1.0.0" },
  [META_CAPABILITIES]: {},
};

test("per-request metadata of 2026-07-28: missing, malformed and complete", async (t) => {
  const m = machine(t);
  const { client, seen } = await connect(t, m.env);
  const prefix = "request _meta is missing or has malformed required fields: ";
  const cases = [
    { meta: { [META_VERSION]: "2026-07-28" }, missing: [META_CLIENT, META_CAPABILITIES] },
    { meta: { ...completeMeta, [META_CLIENT]: { name: "x" } }, missing: [META_CLIENT] },
    { meta: { ...completeMeta, [META_CAPABILITIES]: [] }, missing: [META_CAPABILITIES] },
    { meta: { ...completeMeta, [META_VERSION]: 20260728 }, missing: [META_VERSION] },
  ];
  for (const c of cases) {
    await assert.rejects(
      client.request({ method: "tools/list", params: { _meta: c.meta } }, ListToolsResultSchema),
      (error) => error.code === -32602 && error.message.endsWith(prefix + c.missing.join(", ")),
      JSON.stringify(c.meta),
    );
  }
  await assert.rejects(
    client.request({ method: "server/discover", params: {} }, ListToolsResultSchema.passthrough()),
    (error) => error.code === -32602 && error.message.endsWith(prefix + [META_VERSION, META_CLIENT, META_CAPABILITIES].join(", ")),
  );
  const listed = await client.request({ method: "tools/list", params: { _meta: completeMeta } }, ListToolsResultSchema);
  assert.equal(listed.tools.length, 8);
  assert.equal(seen.at(-1).result.resultType, "complete");
  // The session's own version still applies without metadata.
  await client.ping();
  assert.deepEqual(seen.at(-1).result, {});
});

test("before initialize: incomplete metadata is answered, complete metadata opens the session", async (t) => {
  const m = machine(t);
  const request = (id, method, meta) => JSON.stringify({ jsonrpc: "2.0", id, method, params: { _meta: meta } });
  const run = await runRaw(m.env, [
    request(1, "tools/list", { [META_VERSION]: "2026-07-28" }),
    request(2, "tools/list", completeMeta),
    request(3, "tools/call", completeMeta).replace('"params":{', '"params":{"name":"capabilities",'),
  ]);
  assert.equal(run.code, 0, run.err);
  const answers = run.out.map((line) => JSON.parse(line));
  assert.equal(answers[0].error.code, -32602);
  assert.equal(answers[1].result.tools.length, 8);
  assert.equal(answers[1].result.resultType, "complete");
  assert.equal(answers[2].result.isError, false);
  assert.equal(answers[2].result.resultType, "complete");
});

test("hostile lines get parse errors and the server keeps serving; ids come back as sent", async (t) => {
  const m = machine(t);
  const deep = "[".repeat(70000) + "]".repeat(70000);
  const run = await runRaw(m.env, [
    initialize("2025-11-25"),
    `{"jsonrpc":"2.0","id":2,"method":"ping","params":${deep}}`,
    `{"jsonrpc":"2.0","id":3,"method":"ping","params":{"_meta":${"{\"a\":".repeat(70000)}1${"}".repeat(70000)}}}`,
    '{"jsonrpc":"2.0","id":4,"method":"ping"}\u0000{"jsonrpc":"2.0","id":5,"method":"ping"}',
    '{"id":6,"method":"ping"}',
    '{"jsonrpc":"2.0","id":18446744073709551617,"method":"ping"}',
  ]);
  assert.equal(run.code, 0, run.err);
  assert.deepEqual(run.out.slice(1), [
    '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}',
    '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}',
    '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}',
    '{"jsonrpc":"2.0","id":6,"error":{"code":-32600,"message":"Invalid Request"}}',
    '{"jsonrpc":"2.0","id":18446744073709551617,"result":{}}',
  ]);
});
