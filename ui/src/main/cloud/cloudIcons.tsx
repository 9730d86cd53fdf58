import { Cloud, Database, File, FileAudio, FileImage, FileVideo, HardDrive, Server } from 'lucide-react';
import { endsWithAny } from './cloudEntries';

// The fallback icon's own lists, a little wider than the kind tests of the listing.
const VIDEO = ['.mp4', '.mov', '.m4v', '.avi', '.mkv', '.wmv'];
const IMAGE = ['.jpg', '.jpeg', '.png', '.gif', '.webp', '.heic', '.svg', '.bmp'];
const AUDIO = ['.mp3', '.wav', '.aac', '.flac', '.m4a', '.ogg'];

export function fileKindOf(mime: string | null | undefined, name: string): 'video' | 'image' | 'audio' | 'file' {
  const m = mime ?? '';
  if (m.startsWith('video/') || endsWithAny(name, VIDEO)) return 'video';
  if (m.startsWith('image/') || endsWithAny(name, IMAGE)) return 'image';
  if (m.startsWith('audio/') || endsWithAny(name, AUDIO)) return 'audio';
  return 'file';
}

const KIND_ICONS = {
  video: { Icon: FileVideo, className: 'text-kind-video' },
  image: { Icon: FileImage, className: 'text-kind-image' },
  audio: { Icon: FileAudio, className: 'text-kind-audio' },
  file: { Icon: File, className: 'text-muted' },
} as const;

export function FileKindIcon({ mime, name, size = 32 }: { mime?: string | null; name: string; size?: number }) {
  const kind = fileKindOf(mime, name);
  const { Icon, className } = KIND_ICONS[kind];
  return <Icon size={size} strokeWidth={1.5} className={className} data-kind={kind} aria-hidden="true" />;
}

const PROVIDER_ICONS: Record<string, { Icon: typeof Cloud; className: string }> = {
  gdrive: { Icon: Cloud, className: 'text-provider-gdrive' },
  s3: { Icon: Database, className: 'text-provider-s3' },
  dropbox: { Icon: HardDrive, className: 'text-provider-dropbox' },
  sftp: { Icon: Server, className: 'text-provider-sftp' },
};

export function ProviderIcon({ type }: { type: string }) {
  const key = type.toLowerCase();
  const { Icon, className } = PROVIDER_ICONS[key] ?? { Icon: Cloud, className: 'text-muted' };
  return <Icon size={16} className={`shrink-0 ${className}`} data-provider={key in PROVIDER_ICONS ? key : 'other'} aria-hidden="true" />;
}
