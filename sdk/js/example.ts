// Every call of the module, as a page would write it in TypeScript: `npm run check-types`
// checks it against korrin-client.d.ts.
import {
  BridgeTooOld,
  BridgeUnavailable,
  LocalNetworkBlocked,
  OriginRefused,
  PrinterUnavailable,
  TimedOut,
  compareVersions,
  createBridge,
  DIAGNOSTICS_SINCE,
  type ClientState,
  type Diagnosis,
  type PrinterState,
  type UploadProgress,
} from "./korrin-client.js";

export async function example(file: File, log: (line: string) => void): Promise<void> {
  const bridge = createBridge({ minVersion: "1.0.17" });
  try {
    const allowed: ClientState = await bridge.connect({ signal: AbortSignal.timeout(60000) });
    log(`allowed: ${allowed.clientVersion}`);
    const client: ClientState = await bridge.clientState();
    const network = client.printerNetworkInterface >= 0 ? client.networkInterfaces[client.printerNetworkInterface] : "none";
    log(`Korrin Client ${client.clientVersion}, printer network: ${network}, newer than 1.0: ${compareVersions(client.clientVersion, "1.0") > 0}`);

    const state = await bridge.printerState();
    if (typeof state !== "string") log(`printer ${String((state as PrinterState).state?.serialNumber ?? "")}`);

    const answer = await bridge.sendCommands<{ ok: boolean }>({ command: "home" });
    log(typeof answer === "string" ? answer : `ok: ${answer.ok}`);
    await bridge.readLogs({ lines: 100 });
    await bridge.readLogs();

    const controller = new AbortController();
    const sent = await bridge.sendFile(file, {
      contentType: "application/octet-stream",
      signal: controller.signal,
      onProgress: ({ loaded, total }: UploadProgress) => log(`${Math.round((100 * loaded) / total)} %`),
    });
    log(JSON.stringify(sent));
    await bridge.sendFile(new Uint8Array([1, 2, 3]));
    await bridge.sendFile(new ArrayBuffer(8), { signal: AbortSignal.timeout(1000) });

    const diagnosis: Diagnosis = await bridge.diagnose({ signal: AbortSignal.timeout(10000) });
    if (diagnosis.browser.verdict !== "ok") log(`${diagnosis.browser.verdict}: ${diagnosis.browser.error.message}`);
    for (const step of diagnosis.report?.steps ?? []) log(`${step.name} ${step.ok ? "ok" : "failed"}: ${step.detail}`);
    for (const warning of diagnosis.warnings) log(`${warning.name} (${warning.days} days): ${warning.advice}`);
    const chain = diagnosis.report?.steps.find((step) => step.name === "tls")?.found.chain ?? [];
    log(`${diagnosis.verdict}: ${diagnosis.advice} (${chain.length} certificates; since ${DIAGNOSTICS_SINCE})`);
  } catch (error) {
    if (error instanceof BridgeUnavailable) log(`${error.message}${error.perhapsBlocked ? " (perhaps blocked)" : ""}`);
    else if (error instanceof LocalNetworkBlocked) log(`${error.reason}: ${error.message}`);
    else if (error instanceof OriginRefused) log(`refused: ${error.origin}`);
    else if (error instanceof PrinterUnavailable) log(`printer: ${error.detail}`);
    else if (error instanceof BridgeTooOld) log(`${error.version} < ${error.minVersion}`);
    else if (error instanceof TimedOut) log(`no answer in ${error.limitMs} ms`);
    else if (error instanceof DOMException && error.name === "AbortError") log("aborted");
    else throw error;
  }
}
