import { describe, expect, it } from 'vitest';
import { shortenPath } from './middlePath';

const SOURCE = '/media/ana/EOS_DIGITAL/DCIM/100CANON/A001.MP4';
const DESTINATION = '/home/ana/Movies/Ingest/Nunta_Ziua_1/A001.MP4';

describe('shortenPath', () => {
  it.each([
    ['a path that fits stays whole', SOURCE, 60, SOURCE],
    ['exactly as long as the room stays whole', SOURCE, SOURCE.length, SOURCE],
    ['the card folder and the file name stay', SOURCE, 30, '/media…/DCIM/100CANON/A001.MP4'],
    ['the last folders of the destination stay, the first fills the rest', DESTINATION, 34, '/hom…/Ingest/Nunta_Ziua_1/A001.MP4'],
    ['only the file name fits', SOURCE, 12, '/m…/A001.MP4'],
    ['the file name alone keeps its end', '/Volumes/CARD/Interviu_principal_camera_A.MOV', 12, '…amera_A.MOV'],
    ['a room of one is the ellipsis', SOURCE, 1, '…'],
    ['no room at all', SOURCE, 0, ''],
    ['a download source keeps its end', 'gdrive:/Proiecte_2026/Campanie_Lansare/Master.mov', 30, 'g…/Campanie_Lansare/Master.mov'],
    ['letters outside ASCII count once', '/home/ană/Fotografii/Nuntă/Ședință/ÎNCEPUT.JPG', 24, '/ho…/Ședință/ÎNCEPUT.JPG'],
  ])('%s', (_name, path, maxChars, want) => {
    const shown = shortenPath(path, maxChars);
    expect(shown).toBe(want);
    expect(Array.from(shown).length).toBeLessThanOrEqual(Math.max(0, maxChars));
  });
});
