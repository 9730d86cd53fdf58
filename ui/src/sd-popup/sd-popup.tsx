import { mountApp } from '../shared/mountApp';
import { SdPopup } from './SdPopup';

mountApp(SdPopup);
