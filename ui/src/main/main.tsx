import { mountApp } from '../shared/mountApp';
import { MainWindow } from './MainWindow';

mountApp(MainWindow);
