/** Where Korrin Client listens on the user's computer: "http://localhost:8000". */
export const DEFAULT_BASE_URL: string;

/** What every error of this module is. */
export class BridgeError extends Error {}

/**
 * Nothing answers on the bridge's port: Korrin Client is not running, or not installed. Where
 * the browser may also have blocked the page without saying so, `perhapsBlocked` is true and
 * the message names both causes.
 */
export class BridgeUnavailable extends BridgeError {
  constructor(options?: { cause?: unknown; perhapsBlocked?: boolean });
  readonly perhapsBlocked: boolean;
}

/**
 * The browser keeps this page from reaching programs on this computer (its local-network
 * permission): "denied" once the user or a policy refused, "prompt" while it is still asking.
 */
export class LocalNetworkBlocked extends BridgeError {
  constructor(reason: "denied" | "prompt", options?: { cause?: unknown });
  readonly reason: "denied" | "prompt";
}

/** Korrin Client runs, but its list of allowed origins does not name this page's origin. */
export class OriginRefused extends BridgeError {
  constructor(origin: string);
  readonly origin: string;
}

/** The bridge could not get an answer from the printer (it answered 500). */
export class PrinterUnavailable extends BridgeError {
  constructor(detail: string);
  /** The bridge's error text: empty for the state call, the reason for the others. */
  readonly detail: string;
}

/** The bridge is older than the page asked for with `minVersion`. */
export class BridgeTooOld extends BridgeError {
  constructor(version: string, minVersion: string);
  readonly version: string;
  readonly minVersion: string;
}

/** No answer came within the call's limit (5 s for the two state calls, 65 s for the others). */
export class TimedOut extends BridgeError {
  constructor(limitMs: number);
  readonly limitMs: number;
}

/** -1, 0 or 1 as dotted version a is lower than, equal to or higher than b. */
export function compareVersions(a: string, b: string): -1 | 0 | 1;

/** The answer of `clientState()`. */
export interface ClientState {
  /** This computer's IPv4 interfaces, each as "name - address/prefix". */
  networkInterfaces: string[];
  /** The index in `networkInterfaces` of the one on the printer's network, or -1. */
  printerNetworkInterface: number;
  status: boolean;
  /** The bridge's version, such as "1.0.17". */
  clientVersion: string;
}

/** What the printer's state holds; the printer may send more. */
export interface PrinterState {
  state?: {
    serialNumber?: string | number;
    [member: string]: unknown;
  };
  [member: string]: unknown;
}

/** A printer's answer: its parsed JSON, or its text when that is not JSON. */
export type PrinterAnswer<T = unknown> = T | string;

/** The version of Korrin Client that added `/diagnostics` ("1.0.17"). */
export const DIAGNOSTICS_SINCE: string;

/** The bridge's verdict on the path to the printer: the first failing step's. */
export type DiagnosticsVerdict =
  | "ok"
  | "no-printer-network"
  | "no-anchor"
  | "printer-unreachable"
  | "printer-silent"
  | "printer-untrusted"
  | "printer-certificate-expired"
  | "printer-error";

/** What the browser found when it could not get the bridge's report. */
export type BrowserVerdict =
  | "bridge-unavailable"
  | "local-network-blocked"
  | "origin-refused"
  | "bridge-too-old"
  | "bridge-timed-out"
  | "bridge-error";

/** A certificate, as the report shows it. */
export interface Certificate {
  subject: string;
  issuer: string;
  /** UTC, "2026-01-31T12:00:00Z". */
  notBefore: string;
  notAfter: string;
  /** Whole days until `notAfter`; below 0 once it has passed. */
  daysLeft: number;
  /** Of its DER bytes, "AB:CD:…". */
  sha256: string;
}

/** One step of the bridge's check. */
export interface DiagnosticsStep {
  name: "interface" | "anchor" | "connect" | "tls" | "state";
  ok: boolean;
  ms: number;
  /** For people: what the step found, or why it failed and what to do. */
  detail: string;
  /** When it failed, the bridge's own text of the failure. */
  error?: string;
  found: {
    interface?: string;
    address?: string;
    interfaces?: { [name: string]: string[] };
    path?: string;
    certificates?: Certificate[];
    chain?: Certificate[];
    version?: string;
    cipher?: string;
    resumed?: boolean;
    status?: number;
    serialNumber?: string;
  };
}

/** One of the bridge's printer calls of this run. */
export interface PrinterCall {
  route: "/state" | "/commands" | "/file" | "/logs/read" | "/diagnostics";
  /** When it started, UTC. */
  time: string;
  ms: number;
  /** When it succeeded. */
  status?: number;
  /** When it failed. */
  error?: string;
}

/** A certificate that still serves but ends within 30 days; the verdict stays as it is. */
export interface DiagnosticsWarning {
  name: "printer-certificate-expires-soon" | "anchor-expires-soon";
  /** Whole days left. */
  days: number;
  /** For people: what to do before then. */
  advice: string;
}

/** What `/diagnostics` answers. */
export interface DiagnosticsReport {
  verdict: DiagnosticsVerdict;
  advice: string;
  warnings: DiagnosticsWarning[];
  steps: DiagnosticsStep[];
  bridge: {
    version: string;
    port: number;
    /** The allowed origins in force; null when every origin may call, empty when none may. */
    origins: string[] | null;
    originsFrom: string;
    /** The last 20, oldest first. */
    calls: PrinterCall[];
  };
}

/** The answer of `diagnose()`: the browser's findings first, then the bridge's report. */
export interface Diagnosis {
  /** The browser's verdict when it could not get the report, otherwise the bridge's. */
  verdict: DiagnosticsVerdict | BrowserVerdict;
  /** For people: what to do. */
  advice: string;
  /** The report's warnings; none when the browser could not get it. */
  warnings: DiagnosticsWarning[];
  browser:
    | { verdict: "ok" }
    | { verdict: BrowserVerdict; advice: string; error: BridgeError };
  /** The bridge's report, when the browser got it. */
  report?: DiagnosticsReport;
}

export interface CallOptions {
  /** Ends the call; it then fails with the signal's reason (an "AbortError" DOMException). */
  signal?: AbortSignal;
}

export interface UploadProgress {
  /** Bytes sent so far: strictly increasing from one report to the next. */
  loaded: number;
  /** Bytes in all; the last report has `loaded === total`. */
  total: number;
}

export interface SendFileOptions extends CallOptions {
  /** The Content-Type the printer receives ("application/octet-stream"). */
  contentType?: string;
  onProgress?: (progress: UploadProgress) => void;
}

export interface BridgeOptions {
  /** Where the bridge listens (DEFAULT_BASE_URL). */
  baseUrl?: string;
  /** The lowest version of Korrin Client this page works with: older fails with BridgeTooOld. */
  minVersion?: string;
}

export interface Bridge {
  /**
   * The first call of a page on the internet: brings up the browser's local-network question
   * and waits for the user's answer under the caller's signal alone; the client state once allowed.
   */
  connect(options?: CallOptions): Promise<ClientState>;
  clientState(options?: CallOptions): Promise<ClientState>;
  printerState<T = PrinterState>(options?: CallOptions): Promise<PrinterAnswer<T>>;
  sendCommands<T = unknown>(body: unknown, options?: CallOptions): Promise<PrinterAnswer<T>>;
  readLogs<T = unknown>(body?: unknown, options?: CallOptions): Promise<PrinterAnswer<T>>;
  sendFile<T = unknown>(
    data: Blob | ArrayBuffer | ArrayBufferView,
    options?: SendFileOptions,
  ): Promise<PrinterAnswer<T>>;
  /** The check of the path to the printer; rejects only when aborted. */
  diagnose(options?: CallOptions): Promise<Diagnosis>;
}

export function createBridge(options?: BridgeOptions): Bridge;
