// ESLint's rules for the JavaScript the program ships (run by
// tests/lint/run_eslint.sh, which puts a copy of this file beside the
// node_modules it installs in the build folder).
import js from '@eslint/js';
import globals from 'globals';

// Browser globals that read like a local name, so that a misspelt or missing
// declaration would quietly reach the window's own property instead.
const confusingGlobals = [
  'blur', 'close', 'closed', 'event', 'external', 'find', 'focus', 'frames', 'history',
  'length', 'location', 'name', 'open', 'opener', 'origin', 'parent', 'print', 'screen',
  'scroll', 'self', 'status', 'stop', 'top',
];

export default [
  js.configs.recommended,
  {
    files: ['**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: {...globals.browser},
    },
    rules: {
      // The page scripts swallow errors on purpose: nothing may throw into
      // the page, and a failing host has nobody to tell.
      'no-unused-vars': ['error', {caughtErrors: 'none'}],
      'no-empty': ['error', {allowEmptyCatch: true}],
      'array-callback-return': 'error',
      'block-scoped-var': 'error',
      'default-case-last': 'error',
      eqeqeq: 'error',
      'no-caller': 'error',
      'no-eval': 'error',
      'no-extend-native': 'error',
      'no-implied-eval': 'error',
      'no-invalid-this': 'error',
      'no-new-func': 'error',
      'no-new-wrappers': 'error',
      'no-promise-executor-return': 'error',
      'no-self-compare': 'error',
      'no-sequences': 'error',
      'no-template-curly-in-string': 'error',
      'no-throw-literal': 'error',
      'no-unmodified-loop-condition': 'error',
      'no-unreachable-loop': 'error',
      'no-unused-expressions': 'error',
      'no-use-before-define': ['error', {functions: false}],
      radix: 'error',
    },
  },
  {
    files: ['src/**/*.js'],
    rules: {'no-restricted-globals': ['error', ...confusingGlobals]},
  },
  {
    // The sidebar page's script, which cmake/join_page.cmake joins into
    // sidebar.html with its JSON parts (objects) in place of @<part>@.
    files: ['src/sidebar/page/sidebar.js'],
    processor: {
      meta: {name: 'page-parts'},
      // Each part becomes an empty object of the placeholder's length, so
      // that lines and columns stay those of the file.
      preprocess: (text) => [text.replace(/@[A-Za-z0-9_.-]+\.json@/g, (p) => '{}'.padEnd(p.length))],
      postprocess: (messages) => messages[0],
    },
    rules: {strict: ['error', 'global']},
  },
  {
    // Scripts the program puts into every document of a workspace view; the
    // program fills each placeholder in before it does.
    files: ['src/workspaces/bridge.js', 'src/workspaces/bridge_channel.js'],
    rules: {strict: ['error', 'function']},
  },
  {
    files: ['src/workspaces/bridge.js'],
    languageOptions: {globals: {__LUMARET_CHAT_DOMAINS__: 'readonly'}},
  },
  {
    files: ['src/workspaces/bridge_channel.js'],
    languageOptions: {globals: {__LUMARET_CHANNEL_RULE__: 'readonly'}},
  },
  {
    files: ['tests/fixtures/site/*.js'],
    languageOptions: {globals: {...globals.serviceworker}},
  },
  {
    files: ['tests/lint/*.js'],
    languageOptions: {sourceType: 'module'},
  },
];
