// Checks the template engine's case table against the reference Handlebars
// package: every case must render to the recorded text, or fail where the
// table records a failure. With --write, records what the reference gives.
//
//   node oracle.mjs <cases.json> [--write]
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const Handlebars = require('handlebars');

// The engine escapes five characters, with &apos; for the apostrophe; the
// reference also escapes ` and = and writes &#x27;. Everything else about
// inserting a value is the reference's own.
const entities = { '&': '&amp;', "'": '&apos;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };
Handlebars.Utils.escapeExpression = (value) => {
  if (typeof value !== 'string') {
    if (value && value.toHTML) return value.toHTML();
    if (value == null) return '';
    if (!value) return value + '';
    value = '' + value;
  }
  return value.replace(/[&'<>"]/g, (c) => entities[c]);
};

// The agents' block helpers.
Handlebars.registerHelper('lowercase', function (options) { return options.fn(this).toLowerCase(); });
Handlebars.registerHelper('uppercase', function (options) { return options.fn(this).toUpperCase(); });
Handlebars.registerHelper('capitalize', function (options) {
  const text = options.fn(this);
  if (!text) return '';
  const first = String.fromCodePoint(text.codePointAt(0));
  return first.toUpperCase() + text.slice(first.length);
});
// What log writes is not compared, only that it inserts nothing.
Handlebars.log = () => {};

const [file, mode] = process.argv.slice(2);
const cases = JSON.parse(readFileSync(file, 'utf8'));
const failures = [];
for (const c of cases) {
  let got;
  try {
    got = { output: Handlebars.compile(c.template)(c.data ?? {}) };
  } catch (e) {
    got = { error: String(e.message).split('\n')[0] };
  }
  if (mode === '--write') {
    delete c.output;
    if ('output' in got) {
      c.output = got.output;
      delete c.error;
    } else if (!c.error) {
      c.error = got.error;
    }
    continue;
  }
  if ('output' in c) {
    if (got.output !== c.output) failures.push(`${c.name}: want ${JSON.stringify(c.output)}, got ${JSON.stringify(got)}`);
  } else if (!('error' in got)) {
    failures.push(`${c.name}: want a failure, got ${JSON.stringify(got.output)}`);
  }
}
if (mode === '--write') {
  writeFileSync(file, JSON.stringify(cases, null, 2) + '\n');
} else if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
} else {
  console.log(`${cases.length} cases agree with handlebars ${Handlebars.VERSION}`);
}
