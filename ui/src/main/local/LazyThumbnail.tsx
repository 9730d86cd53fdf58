import { useEffect, useRef, useState } from 'react';
import { Camera, Film, Music } from 'lucide-react';
import { commands } from '../../shared/ipc';
import type { MediaType } from '../../shared/types';
import { whenVisible } from './visibilityObserver';
import { createThumbnailQueue } from './thumbnailQueue';

const queue = createThumbnailQueue((path, size) => commands.getMediaThumbnail(path, size));

export interface LazyThumbnailProps {
  path: string;
  mediaType: MediaType;
  name: string;
  size?: number;
}

export function MediaTypeIcon({ mediaType, size = 32 }: { mediaType: MediaType; size?: number }) {
  const Icon = mediaType === 'video' ? Film : mediaType === 'photo' ? Camera : Music;
  return <Icon size={size} strokeWidth={1.5} aria-hidden="true" />;
}

export function LazyThumbnail({ path, mediaType, name, size = 160 }: LazyThumbnailProps) {
  const box = useRef<HTMLDivElement>(null);
  const [visible, setVisible] = useState(false);
  const [image, setImage] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    setVisible(false);
    const el = box.current;
    if (!el) return;
    return whenVisible(el, () => setVisible(true));
  }, [path]);

  useEffect(() => {
    if (!visible) return;
    setImage(null);
    setFailed(false);
    let live = true;
    const { promise, cancel } = queue.request(path, size);
    promise.then(
      (url) => live && setImage(url),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
      cancel();
    };
  }, [visible, path, size]);

  return (
    <div ref={box} role="img" aria-label={`Miniatură ${name}`} className="flex h-full w-full items-center justify-center overflow-hidden text-muted">
      {image && !failed ? (
        <img src={image} alt="" loading="lazy" draggable={false} className="h-full w-full object-cover" />
      ) : (
        <MediaTypeIcon mediaType={mediaType} />
      )}
    </div>
  );
}
