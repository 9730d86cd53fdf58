// The page interface of the native shell, window.__TARNEL_IPC__. This is the only module that
// touches it: every other page module reaches the shell through these functions.

/** One event delivered by the shell: its name, the subscription's id and the native payload. */
export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => void;

/** The updater's description of an offered update (`body` holds the release notes). */
export interface UpdateMetadata {
  rid: number;
  version: string;
  currentVersion: string;
  body?: string | null;
  date?: string | null;
}

export type UpdaterEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface ShellUpdater {
  check(): Promise<UpdateMetadata | null>;
  download(rid: number, onEvent: (event: UpdaterEvent) => void): Promise<void>;
  install(rid: number): Promise<void>;
  downloadAndInstall(rid: number, onEvent: (event: UpdaterEvent) => void): Promise<void>;
  close(rid: number): Promise<void>;
}

/** What both shells inject into every page before its scripts run. */
export interface PageInterface {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent<unknown>) => void): Promise<Unlisten>;
  log(level: number, message: string, location?: string): Promise<void>;
  homeDir(): Promise<string>;
  relaunch(): Promise<void>;
  updater: ShellUpdater;
}

declare global {
  interface Window {
    __TARNEL_IPC__?: PageInterface;
  }
}

/** The attribute by which the shell recognises the strip that moves the window. */
export const DRAG_REGION_ATTRIBUTE = 'data-tarnel-drag-region';

const MISSING = 'page interface unavailable';

// Read at every call, not once at load: tests install a fake transport after the modules load.
function pageInterface(): PageInterface {
  const ipc = typeof window === 'undefined' ? undefined : window.__TARNEL_IPC__;
  if (!ipc) throw new Error(MISSING);
  return ipc;
}

/** The raw command call; everything but `relaunch_app` goes through `invokeCommand` instead. */
export function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  return call((ipc) => ipc.invoke(command, args) as Promise<T>);
}

/** Subscribes to a native event; the answer ends the subscription. */
export function listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten> {
  return call((ipc) => ipc.listen(event, handler as (event: ShellEvent<unknown>) => void));
}

/** Sends one line to the application's log at a level of the facility's scale (trace 1 .. error 5). */
export function log(level: number, message: string, location?: string): Promise<void> {
  return call((ipc) => ipc.log(level, message, location));
}

/** The user's home folder as the native side sees it. */
export function homeDir(): Promise<string> {
  return call((ipc) => ipc.homeDir());
}

/** Restarts the application (the shell's own call; the `relaunch_app` command does the same). */
export function relaunch(): Promise<void> {
  return call((ipc) => ipc.relaunch());
}

/** The updater's page commands; each rejects with the updater's error text. */
export const updater: ShellUpdater = {
  check: () => call((ipc) => ipc.updater.check()),
  download: (rid, onEvent) => call((ipc) => ipc.updater.download(rid, onEvent)),
  install: (rid) => call((ipc) => ipc.updater.install(rid)),
  downloadAndInstall: (rid, onEvent) => call((ipc) => ipc.updater.downloadAndInstall(rid, onEvent)),
  close: (rid) => call((ipc) => ipc.updater.close(rid)),
};

// A missing interface or a throwing shell becomes a rejection, so callers handle one path only.
function call<T>(body: (ipc: PageInterface) => Promise<T>): Promise<T> {
  try {
    return body(pageInterface());
  } catch (error) {
    return Promise.reject(error);
  }
}
