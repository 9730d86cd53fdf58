// The front end's own log lines, forwarded to the application's log facility.
import { log } from './shell';

// The facility's scale: trace 1, debug 2, info 3, warn 4, error 5.
const LEVELS = { debug: 2, info: 3, warn: 4, error: 5 } as const;

// The frame below the one `stack` was taken in. Blink starts a stack with an "Error" line,
// WebKit does not.
function callerOf(stack: string | undefined): string | undefined {
  const frames = (stack ?? '').split('\n').filter((line) => line.trim() !== '' && !/^Error\b/.test(line.trim()));
  return frames[1]?.trim().replace(/^at\s+/, '');
}

function send(level: number, message: string, stack: string | undefined): void {
  try {
    log(level, message, callerOf(stack)).catch(() => undefined);
  } catch {
    // Logging must never break or delay the caller.
  }
}

// The stack is taken in the method the page calls, so that the frame below it is the caller's
// whatever the build inlines. The call to `send` is a statement, never a tail call: WebKit drops
// the frame of a function that ends in one.
function method(level: number) {
  return (message: string): void => {
    send(level, message, new Error().stack);
  };
}

export const uiLog = {
  debug: method(LEVELS.debug),
  info: method(LEVELS.info),
  warn: method(LEVELS.warn),
  error: method(LEVELS.error),
};
