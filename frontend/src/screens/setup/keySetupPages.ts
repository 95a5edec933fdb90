// What the Claude and OpenAI pages of the wizard differ in; the page itself is one.
import { keyPages, keyRules, type KeyRules } from '../../lib/providers'
import type { WizardState } from './wizard'

export interface KeySetupPage {
  heading: string
  line: string
  placeholder: string
  rules: KeyRules
  successMessage: string
  keyPage: string
  // The steps after the link of the first one.
  steps: string[]
  fields: {
    key: keyof WizardState
    validated: keyof WizardState
    result: keyof WizardState
    lastTested: keyof WizardState
  }
}

export const claudeSetup: KeySetupPage = {
  heading: 'Set Up Claude',
  line: ' Enter your Anthropic API key to use Claude ',
  placeholder: `${keyRules.anthropic.prefix}...`,
  rules: keyRules.anthropic,
  successMessage: 'API key validated successfully! Connection to Anthropic API confirmed.',
  keyPage: 'https://console.anthropic.com',
  steps: ['2. Sign up or log in to your account', '3. Navigate to API Keys section', '4. Create a new API key', '5. Copy and paste it here'],
  fields: { key: 'claudeAPIKey', validated: 'claudeValidated', result: 'claudeTestResult', lastTested: 'claudeLastTestedKey' },
}

export const openAISetup: KeySetupPage = {
  heading: 'Set Up OpenAI',
  line: ' Enter your OpenAI API key to use GPT models ',
  placeholder: `${keyRules.openai.prefix}...`,
  rules: keyRules.openai,
  successMessage: 'API key validated successfully! Connection to OpenAI API confirmed.',
  keyPage: keyPages.openai,
  steps: ['2. Sign up or log in to your account', '3. Click "Create new secret key"', '4. Copy and paste it here'],
  fields: { key: 'openAIAPIKey', validated: 'openAIValidated', result: 'openAITestResult', lastTested: 'openAILastTestedKey' },
}

