// Entry point. The native side injects window.bridge before this runs; when
// the page is opened in an ordinary browser it is absent, and the page says so.
import { mountPage } from './view.js';

mountPage(document, window.bridge);
