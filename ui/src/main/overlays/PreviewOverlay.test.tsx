import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeShell, type FakeShell } from '../../test/fakeShell';
import { byLabel, click, flush, press, render } from '../renderForTest';
import { PreviewOverlay, type PreviewItem } from './PreviewOverlay';

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});

const photo: PreviewItem = { name: 'IMG_1.JPG', path: '/Volumes/CARD/IMG_1.JPG', size: 2048, mediaType: 'photo', isCloud: false };
const clip: PreviewItem = { name: 'C0001.MP4', path: '/Volumes/CARD/C0001.MP4', mediaType: 'video', isCloud: false };
const image = () => document.querySelector('[role="dialog"] img');
const noPreview = () => document.body.textContent?.includes('Previzualizarea grafică directă nu este disponibilă pentru acest format.');

describe('PreviewOverlay', () => {
  it('arrows step only where a neighbour exists, Escape closes', async () => {
    shell.handle('get_media_thumbnail', () => 'data:image/png;base64,AA==');
    const on = { onClose: vi.fn(), onPrev: vi.fn(), onNext: vi.fn() };
    render(<PreviewOverlay isOpen item={photo} hasPrev={false} hasNext {...on} />);
    await flush();
    press('ArrowLeft');
    press('ArrowRight');
    press('Escape');
    expect(on.onPrev).not.toHaveBeenCalled();
    expect(on.onNext).toHaveBeenCalledOnce();
    expect(on.onClose).toHaveBeenCalledOnce();
    expect(document.querySelector('[aria-label="Fișierul anterior"]')).toBeNull();
    expect(shell.callsOf('get_media_thumbnail')[0].args).toEqual({ path: photo.path, size: 1024 });
    expect(image()?.getAttribute('src')).toBe('data:image/png;base64,AA==');
  });

  it('zoom and rotation start again for the next item; a video has no such controls but a badge', async () => {
    shell.handle('get_media_thumbnail', () => 'data:image/png;base64,AA==');
    const view = render(<PreviewOverlay isOpen item={photo} onClose={() => {}} />);
    await flush();
    click(byLabel(document.body, 'Mărește (Zoom in)'));
    click(byLabel(document.body, 'Rotește 90°'));
    expect(document.body.textContent).toContain('125%');
    expect((image() as HTMLElement).style.transform).toBe('scale(1.25) rotate(90deg)');

    view.rerender(<PreviewOverlay isOpen item={clip} onClose={() => {}} />);
    await flush();
    expect(document.querySelector('[aria-label="Mărește (Zoom in)"]')).toBeNull();
    expect((image() as HTMLElement).style.transform).toBe('scale(1) rotate(0deg)');
    expect(document.body.textContent).toContain('Video');
  });

  it('never loads a remote address itself', async () => {
    const cloud: PreviewItem = { name: 'a.jpg', path: '/a.jpg', isCloud: true, thumbnailUrl: 'https://lh3.googleusercontent.com/x=s220' };
    const view = render(<PreviewOverlay isOpen item={cloud} onClose={() => {}} />);
    await flush();
    expect(image()).toBeNull();
    expect(noPreview()).toBe(true);

    shell.handle('get_cloud_thumbnail', () => {
      throw 'runtime error: 403 Forbidden';
    });
    view.rerender(<PreviewOverlay isOpen item={cloud} instanceId="cloud-1" onClose={() => {}} />);
    await flush();
    expect(shell.callsOf('get_cloud_thumbnail')[0].args).toEqual({ instanceId: 'cloud-1', thumbnailUrl: 'https://lh3.googleusercontent.com/x=s1600' });
    expect(image()).toBeNull();
    expect(noPreview()).toBe(true);
  });

  it('a late thumbnail of the previous item is dropped', async () => {
    const first = deferred<string>();
    shell.handle('get_media_thumbnail', (args) => (args?.path === photo.path ? first.promise : 'data:image/png;base64,BB=='));
    const view = render(<PreviewOverlay isOpen item={photo} onClose={() => {}} />);
    await flush();
    expect(document.body.textContent).toContain('Se generează previzualizarea de înaltă rezoluție…');
    view.rerender(<PreviewOverlay isOpen item={{ ...photo, name: 'IMG_2.JPG', path: '/Volumes/CARD/IMG_2.JPG' }} onClose={() => {}} />);
    await flush();
    first.resolve('data:image/png;base64,AA==');
    await flush();
    expect(image()?.getAttribute('src')).toBe('data:image/png;base64,BB==');
  });
});
