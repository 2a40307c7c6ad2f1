// Tests only: a small interface for the client's process tests: one page with a bridge client
// (window.__test.call(cmd, args), window.__test.events) and a tray picture.
#pragma once

#include <string>

#include "shell/app_context.h"

namespace corvane::client::testing {

// Binary data with zero bytes inside, so it has to be copied with its sizeof. Read as a C string
// it would end after eight bytes, because the ninth is 0.
inline const unsigned char kTestIconPng[] = {
    137, 80,  78,  71,  13,  10, 26,  10,  0,   0,  0,  13,  73,  72,  68,  82,  0,   0,   0,
    16,  0,   0,   0,   16,  8,  6,   0,   0,   0,  31, 243, 255, 97,  0,   0,   0,   37,  73,
    68,  65,  84,  120, 156, 99, 248, 255, 255, 63, 3,  37,  152, 34,  205, 131, 212, 0,   185,
    188, 59,  255, 241, 225, 81, 3,   70,  134, 1,  3,  159, 18,  233, 110, 0,   0,   211, 106,
    215, 159, 140, 119, 160, 65, 0,   0,   0,   0,  73, 69,  78,  68,  174, 66,  96,  130};

// In the script, call() stores its resolve and reject under a new id and sends an invoke message;
// receive() finds the entry by the id of the result, removes it and settles the promise. A result
// with an unknown id is ignored, and events are appended in arrival order. Messages go through the
// native handler if the page has one, otherwise through a WebSocket to the page's own host with
// the token from the URL fragment. In that case a test must await ready before call(), since
// sending on a socket that is still connecting throws.
inline const char* const kTestPageHtml = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Corvane test page</title></head>
<body style="font-family: sans-serif; background: #f4f6fb">
<h1>Corvane 测试页面</h1><p id="status">loading</p>
<script>
(function () {
  const pending = new Map();
  let nextId = 1;
  const events = [];
  let send;
  window.__corvaneBridge = {
    receive(text) {
      const message = JSON.parse(text);
      if (message.type === "result") {
        const waiter = pending.get(message.id);
        pending.delete(message.id);
        if (waiter) message.ok ? waiter.resolve(message.value) : waiter.reject(new Error(message.error));
      } else if (message.type === "event") {
        events.push({ event: message.event, payload: message.payload });
      }
    },
  };
  let ready;
  if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane) {
    send = (text) => window.webkit.messageHandlers.corvane.postMessage(text);
    ready = Promise.resolve();
  } else {
    const token = new URLSearchParams(location.hash.slice(1)).get("bridge-token");
    const socket = new WebSocket(`ws://${location.host}/__bridge?token=${token}`);
    socket.onmessage = (m) => window.__corvaneBridge.receive(m.data);
    send = (text) => socket.send(text);
    ready = new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = reject; });
  }
  window.__test = {
    ready,
    events,
    call(cmd, args) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        send(JSON.stringify({ type: "invoke", id, cmd, args: args || {} }));
      });
    },
  };
  ready.then(() => { document.getElementById("status").textContent = "bridge ready"; });
})();
</script>
</body></html>
)HTML";

// The callbacks set here capture nothing and read just constants of static lifetime, so the
// returned context can be used long after this function has ended.
inline shell::AppContext test_page_context() {
  shell::AppContext context;
  context.identifier = "com.corvane.vpn";
  context.product_name = "Corvane Zuro";
  // Of the plugin commands, the page may restart the client.
  context.plugin_command_permitted = [](std::string_view command) {
    // An exact match on the whole name; for other plugin commands the answer is no.
    return command == "plugin:process|restart";
  };
  context.version = "1.0.28";
  shell::WindowConfig main;
  main.title = "Corvane Zuro";
  main.width = 800;
  main.height = 600;
  context.windows.push_back(main);
  context.assets = [](std::string_view path) {
    // A path that matches neither branch below gets this response back as constructed, with no
    // status, type or body filled in.
    shell::AssetResponse response;
    if (path == "/" || path == "/index.html") {
      response.status = 200;
      response.content_type = "text/html; charset=utf-8";
      response.body = kTestPageHtml;
    } else if (path == "/brand/cv-ui-icon.png") {
      response.status = 200;
      response.content_type = "image/png";
      response.body.assign(reinterpret_cast<const char*>(kTestIconPng), sizeof kTestIconPng);
    }
    return response;
  };
  return context;
}

}  // namespace corvane::client::testing
