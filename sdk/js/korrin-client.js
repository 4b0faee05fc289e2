// Korrin Client for web apps: the bridge's calls, with its limits and its errors as values.
// No dependencies, no state between calls, nothing sent anywhere but the bridge.

/** Where Korrin Client listens on the user's computer. */
export const DEFAULT_BASE_URL = "http://localhost:8000";

// A little above the bridge's own limits (4 s for the state call, 60 s for the others), so
// that the bridge's answer, when it comes, is the one the page sees.
const STATE_LIMIT_MS = 5000;
const CALL_LIMIT_MS = 65000;

/** The version of Korrin Client that added `/diagnostics`. */
export const DIAGNOSTICS_SINCE = "1.0.17";

/** What every error of this module is. */
export class BridgeError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = new.target.name;
  }
}

// Where users allow a page to reach programs on their computer, in Chrome and Edge, and in Firefox.
const WHERE_TO_ALLOW = 'allow this site "Local network access" (or "Device apps and services") in its site settings';

/**
 * Nothing answers on the bridge's port: Korrin Client is not running, or not installed. Where
 * the browser may also have blocked the page from reaching the computer without saying so
 * (`perhapsBlocked`), the message names both causes.
 */
export class BridgeUnavailable extends BridgeError {
  constructor(options) {
    super(options?.perhapsBlocked
      ? `Korrin Client is not running on this computer, or the browser blocks this page from reaching programs on this computer: start Korrin Client, or ${WHERE_TO_ALLOW}`
      : "Korrin Client is not running on this computer", options);
    this.perhapsBlocked = Boolean(options?.perhapsBlocked);
  }
}

/**
 * The browser keeps this page from reaching programs on this computer (its local-network
 * permission): `reason` is "denied" once the user or a policy refused, "prompt" while the
 * browser is still asking the user.
 */
export class LocalNetworkBlocked extends BridgeError {
  constructor(reason, options) {
    super(reason === "prompt"
      ? `The browser is waiting for you to allow this page to reach programs on this computer, Korrin Client among them: answer its prompt, or ${WHERE_TO_ALLOW}`
      : `The browser blocks this page from reaching programs on this computer, Korrin Client among them: ${WHERE_TO_ALLOW}`, options);
    this.reason = reason;
  }
}

/** Korrin Client runs, but its list of allowed origins does not name this page's origin. */
export class OriginRefused extends BridgeError {
  constructor(origin) {
    super(`Korrin Client is running but does not accept calls from ${origin}: ask for it to be added to its allowed origins`);
    this.origin = origin;
  }
}

/** The bridge could not get an answer from the printer (it answered 500). */
export class PrinterUnavailable extends BridgeError {
  constructor(detail) {
    super(detail ? `The printer could not be reached: ${detail}` : "The printer could not be reached");
    /** The bridge's error text: empty for the state call, the reason for the others. */
    this.detail = detail;
  }
}

/** The bridge is older than the page asked for with `minVersion`. */
export class BridgeTooOld extends BridgeError {
  constructor(version, minVersion) {
    super(`Korrin Client ${version} is too old: this page needs version ${minVersion} or later`);
    this.version = version;
    this.minVersion = minVersion;
  }
}

/** No answer came within the call's limit. */
export class TimedOut extends BridgeError {
  constructor(limitMs) {
    super(`Korrin Client did not answer within ${limitMs / 1000} s`);
    this.limitMs = limitMs;
  }
}

/** -1, 0 or 1 as dotted version a is lower than, equal to or higher than b ("1.0.9" < "1.0.17"). */
export function compareVersions(a, b) {
  const left = String(a).split(".").map(Number);
  const right = String(b).split(".").map(Number);
  for (let i = 0; i < Math.max(left.length, right.length); i++) {
    const difference = (left[i] || 0) - (right[i] || 0);
    if (difference !== 0) return Math.sign(difference);
  }
  return 0;
}

function parsed(text) {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function abortError(signal) {
  return signal.reason ?? new DOMException("The call was aborted", "AbortError");
}

// A page served from this computer reaches it freely; any other page only with the browser's
// local-network permission.
function onThisComputer() {
  const host = globalThis.location?.hostname ?? "";
  return host === "localhost" || host.endsWith(".localhost") || /^127\./.test(host) || host === "[::1]";
}

/**
 * The browser's local-network permission for this page: "granted", "denied", "prompt", or
 * undefined where the page needs none or the browser has none. Firefox answers "prompt"
 * whatever the state, so there "prompt" alone proves nothing.
 */
async function localNetworkPermission() {
  if (onThisComputer() || !globalThis.navigator?.permissions) return undefined;
  // The current name, then the one that Chrome used first.
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch {
      // not a permission of this browser
    }
  }
  return undefined;
}

/**
 * A call that failed to reach the bridge. A CORS refusal looks the same to a page as a port
 * where nothing listens, so an opaque request, which CORS does not stop, tells them apart;
 * the browser's local-network permission, where it applies, can stop both.
 */
async function unreachable(baseUrl, cause) {
  const permission = await localNetworkPermission();
  if (permission === "denied") return new LocalNetworkBlocked("denied", { cause });
  try {
    await fetch(`${baseUrl}/client-state`, { mode: "no-cors", cache: "no-store", targetAddressSpace: "loopback" });
  } catch {
    return new BridgeUnavailable({ cause, perhapsBlocked: permission === "prompt" });
  }
  return new OriginRefused(globalThis.location?.origin ?? "this page");
}

// A call whose limit ran out: while the browser still asks the user, that is the reason.
async function timedOut(limitMs) {
  return (await localNetworkPermission()) === "prompt" ? new LocalNetworkBlocked("prompt") : new TimedOut(limitMs);
}

function failure(status, text) {
  if (status === 500) return new PrinterUnavailable(text);
  const error = new BridgeError(`Korrin Client answered with status ${status}${text ? `: ${text}` : ""}`);
  error.status = status;
  return error;
}

// What the browser found when it could not get the bridge's report, as a verdict of its own.
const BROWSER_VERDICTS = [
  [BridgeUnavailable, "bridge-unavailable"],
  [LocalNetworkBlocked, "local-network-blocked"],
  [OriginRefused, "origin-refused"],
  [BridgeTooOld, "bridge-too-old"],
  [TimedOut, "bridge-timed-out"],
];

function browserFinding(error) {
  const found = BROWSER_VERDICTS.find(([type]) => error instanceof type);
  return { verdict: found ? found[1] : "bridge-error", advice: error.message, error };
}

/** Runs `work(signal)` under the caller's signal and the call's limit (none when null). */
async function limited(limitMs, signal, work) {
  if (signal?.aborted) throw abortError(signal);
  const controller = new AbortController();
  let late = false;
  const timer = limitMs === null ? undefined : setTimeout(() => {
    late = true;
    controller.abort();
  }, limitMs);
  const forward = () => controller.abort();
  signal?.addEventListener("abort", forward, { once: true });
  try {
    return await work(controller.signal);
  } catch (error) {
    if (late) throw await timedOut(limitMs);
    if (signal?.aborted) throw abortError(signal);
    throw error;
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener("abort", forward);
  }
}

/**
 * The bridge at `baseUrl`. With `minVersion`, every call first asks the bridge's version and
 * fails with BridgeTooOld when it is lower (one more local request: nothing is kept).
 */
export function createBridge({ baseUrl = DEFAULT_BASE_URL, minVersion } = {}) {
  baseUrl = baseUrl.replace(/\/+$/, "");

  async function request(path, init, limitMs, signal) {
    return limited(limitMs, signal, async (combined) => {
      let response;
      try {
        // The bridge is on this computer: saying so lets a page on the internet reach it by a
        // name, not only as localhost, where the browser takes the hint.
        response = await fetch(baseUrl + path,
          { ...init, signal: combined, cache: "no-store", targetAddressSpace: "loopback" });
      } catch (error) {
        if (combined.aborted) throw error;
        throw await unreachable(baseUrl, error);
      }
      const text = await response.text();
      if (response.status !== 200) throw failure(response.status, text);
      return text;
    });
  }

  async function readClientState(signal, limitMs = STATE_LIMIT_MS) {
    const record = JSON.parse(await request("/client-state", {}, limitMs, signal));
    if (minVersion !== undefined && compareVersions(record.clientVersion, minVersion) < 0) {
      throw new BridgeTooOld(record.clientVersion, minVersion);
    }
    return record;
  }

  async function checked(signal) {
    if (minVersion !== undefined) await readClientState(signal);
  }

  async function post(path, body, signal) {
    await checked(signal);
    const text = typeof body === "string" ? body : JSON.stringify(body);
    const init = { method: "POST", headers: { "Content-Type": "application/json" }, body: text };
    return parsed(await request(path, init, CALL_LIMIT_MS, signal));
  }

  // fetch cannot report how much of a body it has sent; XMLHttpRequest can.
  function upload(data, contentType, onProgress, signal) {
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      let reported = -1;
      const report = (loaded, total) => {
        if (onProgress && loaded > reported) {
          reported = loaded;
          onProgress({ loaded, total });
        }
      };
      xhr.upload.onprogress = (event) => report(event.loaded, event.total);
      xhr.upload.onload = (event) => report(event.total, event.total);
      xhr.onload = () => {
        if (xhr.status === 200) resolve(parsed(xhr.responseText));
        else reject(failure(xhr.status, xhr.responseText));
      };
      xhr.onerror = () => unreachable(baseUrl, new TypeError("network error")).then(reject);
      xhr.onabort = () => reject(abortError(signal));
      signal.addEventListener("abort", () => xhr.abort(), { once: true });
      xhr.open("POST", `${baseUrl}/file`);
      xhr.setRequestHeader("Content-Type", contentType);
      xhr.send(data);
    });
  }

  return {
    /**
     * The first call a page on the internet makes: it brings up the browser's question whether
     * the page may reach programs on this computer and waits for the user's answer, under the
     * caller's signal alone. Resolves to the client state once allowed.
     */
    connect({ signal } = {}) {
      return readClientState(signal, null);
    },

    /** This computer's interfaces, the one on the printer's network, and the bridge's version. */
    clientState({ signal } = {}) {
      return readClientState(signal);
    },

    /** The printer's state: its parsed JSON, or its text when that is not JSON. */
    async printerState({ signal } = {}) {
      await checked(signal);
      return parsed(await request("/state", {}, STATE_LIMIT_MS, signal));
    },

    /** Sends commands (an object, sent as JSON, or JSON text) to the printer; its answer. */
    sendCommands(body, { signal } = {}) {
      return post("/commands", body, signal);
    },

    /** Reads the printer's logs with the given request (an object or JSON text); its answer. */
    readLogs(body = {}, { signal } = {}) {
      return post("/logs/read", body, signal);
    },

    /**
     * Why printing works or not: the bridge's check of the path to the printer, with what the
     * browser found first in front. Failures are findings, not errors; only an abort throws.
     */
    async diagnose({ signal } = {}) {
      try {
        await checked(signal);
        const text = await request("/diagnostics", {}, STATE_LIMIT_MS, signal);
        let report;
        try {
          report = JSON.parse(text);
        } catch {
          throw new BridgeError("Korrin Client's report of the printer connection could not be read");
        }
        // A bridge from before the warnings sends none.
        const warnings = Array.isArray(report.warnings) ? report.warnings : [];
        return { verdict: report.verdict, advice: report.advice, warnings, browser: { verdict: "ok" }, report };
      } catch (error) {
        if (signal?.aborted || !(error instanceof BridgeError)) throw error;
        let found = error;
        // A bridge without the route answers 404, which carries no cross-origin headers: to a
        // page of another origin, that looks like a refusal unless the bridge still answers,
        // and is older than the route.
        if (error instanceof OriginRefused || error.status === 404) {
          try {
            const { clientVersion } = await readClientState(signal);
            if (compareVersions(clientVersion, DIAGNOSTICS_SINCE) < 0) {
              found = new BridgeTooOld(clientVersion, DIAGNOSTICS_SINCE);
            }
          } catch (again) {
            if (signal?.aborted) throw again;
          }
        }
        const browser = browserFinding(found);
        return { verdict: browser.verdict, advice: browser.advice, warnings: [], browser };
      }
    },

    /** Streams a file (Blob, ArrayBuffer or typed array) to the printer, reporting progress. */
    async sendFile(data, { contentType = "application/octet-stream", onProgress, signal } = {}) {
      await checked(signal);
      return limited(CALL_LIMIT_MS, signal, (combined) => upload(data, contentType, onProgress, combined));
    },
  };
}
