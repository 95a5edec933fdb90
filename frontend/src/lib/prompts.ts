// The built-in prompts, the same texts the settings file starts with.
export const defaultPrompts = {
  all_conversations:
    'Format your responses using Markdown syntax for rich text formatting. Use Markdown elements like headers, lists, code blocks, emphasis, and tables as appropriate.',
  tool_use: [
    'You have access to various tools that can help you assist the user. Remember:',
    '- Your primary purpose is to be a helpful AI assistant - use your knowledge directly for general questions',
    '- Tools are optional resources - only use them when specifically needed for a requested task',
    '- When tools are needed, choose the most appropriate one without over-analyzing the options',
    "- Focus on providing direct, efficient responses that best serve the user's needs",
  ].join('\n'),
  all_agents: 'Follow the instructions in the user message. Respond in plain text.',
}

export type PromptField = keyof typeof defaultPrompts
