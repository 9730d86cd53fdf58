import { mountApp } from '../shared/mountApp';
import { CardPopup } from './CardPopup';

mountApp(CardPopup);
