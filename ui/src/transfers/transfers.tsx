import { mountApp } from '../shared/mountApp';
import { TransfersWindow } from './TransfersWindow';

mountApp(TransfersWindow);
