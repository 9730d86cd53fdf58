// Some views show only a failure's message (for an IpcError "command: error"), not its text form.
export function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
