// What a sanitized build of the program writes on standard error when it touches bad memory or
// runs into undefined behaviour: a test that ran it fails with the report.
// UBSan names the source position ("file.cpp:12:5: runtime error: ..."); the program's own errors
// also read "runtime error: ..." but never after one.
const REPORT = /ERROR: (?:Address|Leak)Sanitizer|:\d+:\d+: runtime error: /;

export function assertNoSanitizerReport(stderr) {
  if (REPORT.test(stderr)) throw new Error(`quorvel reported a fault:\n${stderr}`);
}
