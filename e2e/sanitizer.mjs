// What a sanitized build of the program writes on standard error when it touches bad memory or
// runs into undefined behaviour: a test that ran it fails with the report.
const REPORT = /ERROR: (?:Address|Leak)Sanitizer|: runtime error: /;

export function assertNoSanitizerReport(stderr) {
  if (REPORT.test(stderr)) throw new Error(`quorvel reported a fault:\n${stderr}`);
}
