import { mountAfterFirstPaint } from '../shared/firstPaint';
// Linked by the page itself: the first paint waits for it.
import '../shared/theme.css';

mountAfterFirstPaint(() => import('./CardPopup').then((m) => m.CardPopup));
