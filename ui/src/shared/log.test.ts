import { beforeEach, describe, expect, it } from 'vitest';
import { uiLog } from './log';
import { installFakeShell, settle, type FakeShell } from '../test/fakeShell';

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});

describe('uiLog', () => {
  it('sends each level on the facility scale with the calling place', async () => {
    uiLog.debug('d');
    uiLog.info('i');
    uiLog.warn('w');
    uiLog.error('e');
    await settle();
    expect(shell.logs.map((l) => [l.level, l.message])).toEqual([
      [2, 'd'],
      [3, 'i'],
      [4, 'w'],
      [5, 'e'],
    ]);
    expect(shell.logs[0].location).toContain('log.test.ts');
  });

  it('names the function that called it as the place', async () => {
    function quickCopyFailed() {
      uiLog.error('x');
    }
    quickCopyFailed();
    await settle();
    expect(shell.logs[0].location).toMatch(/^quickCopyFailed \(.*log\.test\.ts:\d+:\d+\)$/);
  });

  it.each([
    ['the shell is missing', () => (window.__TARNEL_IPC__ = undefined)],
    ['sending throws', () => (window.__TARNEL_IPC__!.log = () => { throw new Error('boom'); })],
    ['sending fails', () => (window.__TARNEL_IPC__!.log = () => Promise.reject('closed'))],
  ])('never fails when %s', async (_case, breakShell) => {
    breakShell();
    expect(() => uiLog.error('x')).not.toThrow();
    await settle();
  });

  it('does not wait for the sending', () => {
    window.__TARNEL_IPC__!.log = () => new Promise(() => undefined);
    expect(uiLog.info('x')).toBeUndefined();
  });
});
