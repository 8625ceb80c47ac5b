// Placeholder script of the gateway's built-in page. The real web client is a
// separate build whose output replaces this folder.
(function () {
  var el = document.getElementById("health");
  if (!el || !window.fetch) return;
  fetch("/healthz", { cache: "no-store" })
    .then(function (r) { return r.json(); })
    .then(function (j) { el.textContent = j && j.ok ? "The gateway is running." : "The gateway did not answer."; })
    .catch(function () { el.textContent = "The gateway did not answer."; });
})();
