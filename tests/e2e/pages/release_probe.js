// The release configuration seen from its own page: served on the app's own scheme in place of the
// real page's index.html, which stays in the table as /page.html. It calls the commands, fetches
// what the table holds and what it does not, tries what the policy forbids, then takes its findings
// to the test's server on the development address, whose page also tries the bridge.
const FOREIGN = "http://127.0.0.1:1420";

const outcome = (name, args) =>
  window.bridge.invoke(name, args).then(
    (value) => ({ ok: true, value }),
    (value) => ({ ok: false, value }),
  );

async function fetched(path) {
  try {
    const response = await fetch(path, { cache: "no-store" });
    const header = (name) => response.headers.get(name);
    return {
      status: response.status,
      type: header("content-type"),
      csp: header("content-security-policy"),
      nosniff: header("x-content-type-options"),
      bytes: (await response.arrayBuffer()).byteLength,
    };
  } catch (error) {
    return { refused: error.name };
  }
}

// Whether `load` settles as loaded or refused; a refusal under the policy comes as an error event.
const loads = (element, parent = document.body) =>
  new Promise((resolve) => {
    element.onload = () => resolve("loaded");
    element.onerror = () => resolve("refused");
    parent.append(element);
  });

function image(src) {
  const img = document.createElement("img");
  img.src = src;
  return loads(img);
}

async function forbidden() {
  const tried = {};
  const thrown = (run) => {
    try {
      run();
      return "ran";
    } catch (error) {
      return error.name;
    }
  };
  tried.eval = thrown(() => eval("1 + 1"));
  tried.function = thrown(() => new Function("return 1")());
  tried.timerString = "set";
  window.fromTimerString = false;
  setTimeout("window.fromTimerString = true", 0);
  const inline = document.createElement("script");
  inline.textContent = "window.fromInlineScript = true;";
  document.head.append(inline);
  const styled = document.createElement("p");
  styled.setAttribute("style", "color: rgb(9, 8, 7)");
  document.body.append(styled);
  const style = document.createElement("style");
  style.textContent = "body { background: rgb(4, 5, 6); }";
  document.head.append(style);
  tried.remoteFetch = (await fetched(FOREIGN + "/leak/fetch")).refused || "fetched";
  tried.remoteImage = await image(FOREIGN + "/leak/image.png");
  const remoteScript = document.createElement("script");
  remoteScript.src = FOREIGN + "/leak/script.js";
  tried.remoteScript = await loads(remoteScript, document.head);
  tried.otherHostFetch = (await fetched("qelvar://other/page.html")).refused || "fetched";
  await new Promise((resolve) => setTimeout(resolve, 100));
  tried.timerString = window.fromTimerString ? "ran" : "blocked";
  tried.inlineScript = window.fromInlineScript ? "ran" : "blocked";
  tried.styleAttribute = getComputedStyle(styled).color;
  tried.styleElement = getComputedStyle(document.body).backgroundColor;
  return tried;
}

// What a frame of `path` holds: the page's own address once it has loaded there (and run its
// scripts), or about:blank if its document was refused. A refused frame fires no event, so the
// probe looks again after a while (the window's line on standard error is what the test waits on).
function framed(path) {
  const frame = document.createElement("iframe");
  frame.src = path;
  const shows = () => (frame.contentDocument ? frame.contentDocument.URL : "no document");
  return new Promise((resolve) => {
    frame.onload = () => resolve(shows());
    setTimeout(() => resolve(shows()), 2000);
    document.body.append(frame);
  });
}

async function probe() {
  const violations = [];
  document.addEventListener("securitypolicyviolation", (event) =>
    violations.push(event.effectiveDirective),
  );
  const findings = {
    origin: location.origin,
    href: location.href,
    secure: window.isSecureContext,
    first: await outcome("get_vpn_status"),
    calls: [await outcome("get_servers"), await outcome("ping_server", { serverId: "nd-hk-01" })],
    ownStyle: getComputedStyle(document.getElementById("styled")).color,
  };
  // The real page's files, by the names its index.html gives them.
  const page = await (await fetch("/page.html")).text();
  findings.pageFiles = [...page.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1]);
  findings.ownFiles = {};
  for (const path of findings.pageFiles) findings.ownFiles[path] = await fetched(path);
  findings.image = await image(findings.pageFiles.find((path) => path.endsWith(".svg")));
  findings.fetches = {};
  for (const [path] of await (await fetch("/cases.json")).json())
    findings.fetches[path] = await fetched(path);
  findings.forbidden = await forbidden();
  findings.violations = violations.sort();
  findings.framed = { self: await framed("/"), page: await framed("/page.html") };
  // The window never leaves its page: the refusal names the address, and so carries the findings
  // out to the test, which the policy keeps this page from sending anywhere itself. A link, as a
  // click on it would follow it.
  const link = document.createElement("a");
  link.href = FOREIGN + "/?findings=" + encodeURIComponent(JSON.stringify(findings));
  document.body.append(link);
  link.click();
}

probe();
