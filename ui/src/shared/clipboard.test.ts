import { afterEach, describe, expect, it, vi } from 'vitest';
import { copyText } from './clipboard';

type Clip = { writeText(text: string): Promise<void> } | undefined;

// The selected-field fallback: what it was handed, and whether it left its field behind.
function stubFallback(answer: boolean | 'missing') {
  const copied: string[] = [];
  const execCommand = vi.fn((command: string) => {
    if (answer === 'missing') throw new TypeError('document.execCommand is not a function');
    copied.push(`${command}:${document.querySelector('textarea')?.value}`);
    return answer;
  });
  Object.defineProperty(document, 'execCommand', { value: execCommand, configurable: true });
  return { copied, execCommand };
}

function stubClipboard(clipboard: Clip) {
  Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true });
}

afterEach(() => {
  delete (document as { execCommand?: unknown }).execCommand;
  delete (navigator as { clipboard?: unknown }).clipboard;
});

describe('copyText', () => {
  const resolves: Clip = { writeText: () => Promise.resolve() };
  const rejects: Clip = { writeText: () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError')) };
  const throws: Clip = {
    writeText: () => {
      throw new TypeError('Illegal invocation');
    },
  };

  it.each<[string, Clip, boolean | 'missing', boolean, string[]]>([
    ['the asynchronous write succeeds', resolves, false, true, []],
    ['the write is refused and the selected field copies', rejects, true, true, ['copy:raport']],
    ['the write is refused and so is the selected field', rejects, false, false, ['copy:raport']],
    ['the write throws at once and there is no fallback', throws, 'missing', false, []],
    ['there is no asynchronous clipboard and the selected field copies', undefined, true, true, ['copy:raport']],
    ['there is no clipboard of any kind', undefined, 'missing', false, []],
  ])('answers %s', async (_case, clipboard, fallback, want, fallbackCopies) => {
    stubClipboard(clipboard);
    const { copied } = stubFallback(fallback);
    await expect(copyText('raport')).resolves.toBe(want);
    expect(copied).toEqual(fallbackCopies);
    expect(document.querySelector('textarea')).toBeNull();
  });

  it('hands the asynchronous clipboard the text as it is', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    stubClipboard({ writeText });
    const { execCommand } = stubFallback(true);
    await copyText('Fișier: a.mov\nChecksum: ab12');
    expect(writeText).toHaveBeenCalledWith('Fișier: a.mov\nChecksum: ab12');
    expect(execCommand).not.toHaveBeenCalled();
  });
});
