import { useEffect, useState } from 'react';
import { commands } from '../../shared/ipc';
import { createCloudThumbnailCache } from './cloudThumbnailCache';
import { FileKindIcon } from './cloudIcons';

export const cloudThumbnailCache = createCloudThumbnailCache((instanceId, url) => commands.getCloudThumbnail(instanceId, url));

export interface CloudThumbnailProps {
  instanceId: string | null | undefined;
  thumbnailUrl: string | null | undefined;
  mimeType: string | null | undefined;
  name: string;
  className?: string;
  size?: number;
}

type Shown = { state: 'icon' } | { state: 'loading' } | { state: 'image'; src: string };

function initial(instanceId: string | null | undefined, url: string | null | undefined): Shown {
  if (!instanceId || !url) return { state: 'icon' };
  const hit = cloudThumbnailCache.cached(url);
  return hit !== undefined ? { state: 'image', src: hit } : { state: 'loading' };
}

export function CloudThumbnail({ instanceId, thumbnailUrl, mimeType, name, className = 'h-full w-full object-cover', size = 32 }: CloudThumbnailProps) {
  const [shown, setShown] = useState<Shown>(() => initial(instanceId, thumbnailUrl));

  useEffect(() => {
    const start = initial(instanceId, thumbnailUrl);
    setShown(start);
    if (start.state !== 'loading' || !instanceId || !thumbnailUrl) return;
    let live = true;
    const { promise, cancel } = cloudThumbnailCache.request(instanceId, thumbnailUrl);
    promise.then(
      (src) => live && setShown({ state: 'image', src }),
      () => live && setShown({ state: 'icon' }),
    );
    return () => {
      live = false;
      cancel();
    };
  }, [instanceId, thumbnailUrl]);

  if (shown.state === 'image') return <img src={shown.src} alt={name} loading="lazy" draggable={false} className={className} />;
  if (shown.state === 'loading')
    return (
      <div className="flex h-full w-full animate-pulse items-center justify-center" data-thumbnail="loading">
        <FileKindIcon mime={mimeType} name={name} size={size} />
      </div>
    );
  return (
    <div className="flex h-full w-full items-center justify-center">
      <FileKindIcon mime={mimeType} name={name} size={size} />
    </div>
  );
}
