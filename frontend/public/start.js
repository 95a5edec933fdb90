// Runs before the page is drawn: gives the root element the theme the app will choose (the rule
// of the theme store's initTheme: the stored choice, else the system's preference), so
// index.html's static frame shows in the app's colours from its first frame.
(function () {
  var stored = null
  try {
    stored = localStorage.getItem('tolvar-dark-mode')
  } catch (e) {}
  var dark = stored !== null ? stored === 'true' : !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches)
  document.documentElement.classList.toggle('dark', dark)
})()
