export type PreviewKind = 'video' | 'audio' | 'image';

const VIDEO_EXT = /\.(mp4|mov|m4v|avi|mkv|mxf|raw|braw)$/i;
const AUDIO_EXT = /\.(wav|mp3|aac|flac|aiff|m4a)$/i;

export function previewKind(name: string, mediaType?: string | null): PreviewKind {
  if (mediaType === 'video' || VIDEO_EXT.test(name)) return 'video';
  if (mediaType === 'audio' || AUDIO_EXT.test(name)) return 'audio';
  return 'image';
}

function isUserContentHost(url: string): boolean {
  try {
    const host = new URL(url).hostname;
    return host === 'googleusercontent.com' || host.endsWith('.googleusercontent.com');
  } catch {
    return false;
  }
}

// Drive thumbnail addresses carry their size in one of three forms; ask for 1600 px instead.
// The first form whose marker is present decides, even when its pattern does not match.
export function hiResThumbnailUrl(url: string): string {
  if (url.includes('=s')) return url.replace(/=s\d+/, '=s1600');
  if (url.includes('=w') || url.includes('-h')) return url.replace(/=w\d+(?:-h\d+)?/, '=s1600');
  if (url.includes('sz=')) return url.replace(/sz=[sw]?\d+/, 'sz=s1600');
  if (isUserContentHost(url)) return `${url}=s1600`;
  return url;
}

export const MIN_ZOOM = 0.5;
export const MAX_ZOOM = 3;
export const ZOOM_STEP = 0.25;

export function zoomIn(zoom: number): number {
  return Math.min(MAX_ZOOM, zoom + ZOOM_STEP);
}

export function zoomOut(zoom: number): number {
  return Math.max(MIN_ZOOM, zoom - ZOOM_STEP);
}

export function rotateQuarter(degrees: number): number {
  return (degrees + 90) % 360;
}

export function zoomPercent(zoom: number): string {
  return `${Math.round(zoom * 100)}%`;
}
