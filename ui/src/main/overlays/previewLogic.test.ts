import { describe, expect, it } from 'vitest';
import { hiResThumbnailUrl, previewKind, rotateQuarter, zoomIn, zoomOut } from './previewLogic';

describe('hiResThumbnailUrl', () => {
  it.each([
    ['https://lh3.googleusercontent.com/abc=s220', 'https://lh3.googleusercontent.com/abc=s1600'],
    ['https://lh3.googleusercontent.com/abc=w400-h300', 'https://lh3.googleusercontent.com/abc=s1600'],
    ['https://lh3.googleusercontent.com/abc=w400-h300-p', 'https://lh3.googleusercontent.com/abc=s1600-p'],
    ['https://drive.google.com/thumbnail?id=x&sz=w320', 'https://drive.google.com/thumbnail?id=x&sz=s1600'],
    ['https://drive.google.com/thumbnail?id=x&sz=320', 'https://drive.google.com/thumbnail?id=x&sz=s1600'],
    ['https://lh3.googleusercontent.com/abc', 'https://lh3.googleusercontent.com/abc=s1600'],
    ['https://example.com/thumb.png', 'https://example.com/thumb.png'],
    // the marker is there but its pattern is not: left alone, no later rule tried
    ['https://lh3.googleusercontent.com/a=small', 'https://lh3.googleusercontent.com/a=small'],
    ['https://lh3.googleusercontent.com/x-hi', 'https://lh3.googleusercontent.com/x-hi'],
  ])('%s', (url, want) => {
    expect(hiResThumbnailUrl(url)).toBe(want);
  });
});

describe('previewKind', () => {
  it.each([
    ['A001.MXF', undefined, 'video'],
    ['clip.BRAW', null, 'video'],
    ['odd.bin', 'video', 'video'],
    ['take.AIFF', undefined, 'audio'],
    ['note.m4a', 'photo', 'audio'],
    ['IMG_1.CR3', 'photo', 'image'],
    ['mov', undefined, 'image'],
  ] as const)('%s (%s) is %s', (name, type, want) => {
    expect(previewKind(name, type)).toBe(want);
  });
});

describe('zoom and rotation', () => {
  it('zoom stops at 50 % and 300 %', () => {
    let z = 1;
    for (let i = 0; i < 10; i++) z = zoomOut(z);
    expect(z).toBe(0.5);
    for (let i = 0; i < 20; i++) z = zoomIn(z);
    expect(z).toBe(3);
  });

  it('four rotations return to 0', () => {
    let r = 0;
    const seen = [];
    for (let i = 0; i < 4; i++) seen.push((r = rotateQuarter(r)));
    expect(seen).toEqual([90, 180, 270, 0]);
  });
});
