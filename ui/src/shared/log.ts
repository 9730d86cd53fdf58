// The front end's own log lines, forwarded to the application's log facility.
import { log } from './shell';

// The facility's scale: trace 1, debug 2, info 3, warn 4, error 5.
const LEVELS = { debug: 2, info: 3, warn: 4, error: 5 } as const;

// The frame of whoever called uiLog: past this function, `send` and the uiLog method. Blink
// starts a stack with an "Error" line, WebKit does not.
function callerLocation(): string | undefined {
  const frames = (new Error().stack ?? '').split('\n').filter((line) => line.trim() !== '' && !/^Error\b/.test(line.trim()));
  return frames[3]?.trim().replace(/^at\s+/, '');
}

function send(level: number, message: string): void {
  try {
    log(level, message, callerLocation()).catch(() => undefined);
  } catch {
    // Logging must never break or delay the caller.
  }
}

export const uiLog = {
  debug: (message: string) => send(LEVELS.debug, message),
  info: (message: string) => send(LEVELS.info, message),
  warn: (message: string) => send(LEVELS.warn, message),
  error: (message: string) => send(LEVELS.error, message),
};
