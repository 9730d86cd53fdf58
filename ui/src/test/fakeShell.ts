// A fake page interface for Vitest: commands answered by handlers, events emitted by the test.
import type { PageInterface, ShellEvent, UpdaterEvent } from '../shared/shell';

export interface CommandCall {
  command: string;
  args: Record<string, unknown> | undefined;
}

export interface LogLine {
  level: number;
  message: string;
  location: string | undefined;
}

type Handler = (args: Record<string, unknown> | undefined) => unknown;

export interface FakeShell {
  readonly calls: CommandCall[];
  readonly logs: LogLine[];
  /** Answers `command` with what `handler` returns (a thrown value or a rejection fails the call). */
  handle(command: string, handler: Handler): void;
  /** Delivers an event to every current listener of `event`. */
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  callsOf(command: string): CommandCall[];
}

/** A promise with its settling functions, to answer a call at a moment the test chooses. */
export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every pending promise callback run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
}

export function installFakeShell(): FakeShell {
  const calls: CommandCall[] = [];
  const logs: LogLine[] = [];
  const handlers = new Map<string, Handler>();
  const listeners = new Map<string, Set<(event: ShellEvent<unknown>) => void>>();
  let nextId = 1;

  const notConfigured = () => Promise.reject('updater not configured');
  const ipc: PageInterface = {
    invoke(command, args) {
      calls.push({ command, args });
      const handler = handlers.get(command);
      if (!handler) return Promise.reject(`no fake answer for ${command}`);
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      const id = nextId++;
      const wrapped = (e: ShellEvent<unknown>) => handler({ ...e, id });
      set.add(wrapped);
      return Promise.resolve(() => {
        set.delete(wrapped);
      });
    },
    log(level, message, location) {
      logs.push({ level, message, location });
      return Promise.resolve();
    },
    homeDir: () => Promise.resolve('/home/tester'),
    relaunch: () => Promise.resolve(),
    updater: {
      check: notConfigured,
      download: (_rid: number, _onEvent: (e: UpdaterEvent) => void) => notConfigured(),
      install: notConfigured,
      downloadAndInstall: (_rid: number, _onEvent: (e: UpdaterEvent) => void) => notConfigured(),
      close: notConfigured,
    },
  };
  window.__TARNEL_IPC__ = ipc;

  return {
    calls,
    logs,
    handle: (command, handler) => void handlers.set(command, handler),
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, id: 0, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    callsOf: (command) => calls.filter((c) => c.command === command),
  };
}
