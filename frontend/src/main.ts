// The page's entry. index.html holds a static picture of the frame, drawn as soon as the page and
// its style sheet are in; the app's code, the most of the page's start, is fetched as that first
// frame is drawn and compiled and run only after it, so the window shows the frame at once and the
// app then takes its place (the same look: the mounted frame replaces the picture of it).
import './style.css'
import { afterFirstFrame } from './lib/firstFrame'

afterFirstFrame(() => {
  import('./app').catch((err) => console.error('Tolvar: the app failed to load:', err))
})
