// Placeholder page until the window's own page lands: shows the build facts,
// fetched through the command bridge.
"use strict";
function invoke(cmd, args) {
  return window.webkit.messageHandlers.bridge.postMessage({ cmd: cmd, args: args || {} });
}
window.addEventListener("DOMContentLoaded", async () => {
  const out = document.getElementById("build");
  try {
    out.textContent = JSON.stringify(await invoke("build_info"));
  } catch (e) {
    out.textContent = String(e);
  }
  document.title = "ready";
});
