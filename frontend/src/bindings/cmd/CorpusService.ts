// Wrappers of the bound methods of CorpusService that the page calls.
import { callBound } from '../call'
import type * as corpus from '../models/corpus'
import type * as search from '../models/search'

export function AddCorpusFile(a0: string, a1: string): Promise<void> {
  return callBound('CorpusService', 'AddCorpusFile', [a0, a1])
}

export function AddCorpusFolder(a0: string, a1: string, a2: boolean): Promise<void> {
  return callBound('CorpusService', 'AddCorpusFolder', [a0, a1, a2])
}

export function AddCorpusURL(a0: string, a1: string): Promise<void> {
  return callBound('CorpusService', 'AddCorpusURL', [a0, a1])
}

export function ClearCompletedCorpusIndex(a0: string): Promise<void> {
  return callBound('CorpusService', 'ClearCompletedCorpusIndex', [a0])
}

export function CreateCorpus(a0: corpus.CreateCorpusData): Promise<corpus.Corpus> {
  return callBound('CorpusService', 'CreateCorpus', [a0])
}

export function DeleteCorpus(a0: string): Promise<void> {
  return callBound('CorpusService', 'DeleteCorpus', [a0])
}

export function GetCorpus(a0: string): Promise<corpus.Corpus> {
  return callBound('CorpusService', 'GetCorpus', [a0])
}

export function GetCorpusIndexState(a0: string): Promise<corpus.IndexState> {
  return callBound('CorpusService', 'GetCorpusIndexState', [a0])
}

export function ListCorpus(): Promise<corpus.CorpusSummary[]> {
  return callBound('CorpusService', 'ListCorpus', [])
}

export function PauseCorpusIndexing(a0: string): Promise<void> {
  return callBound('CorpusService', 'PauseCorpusIndexing', [a0])
}

export function ReindexCorpus(a0: string): Promise<corpus.IndexState> {
  return callBound('CorpusService', 'ReindexCorpus', [a0])
}

export function RemoveCorpusFile(a0: string, a1: string): Promise<void> {
  return callBound('CorpusService', 'RemoveCorpusFile', [a0, a1])
}

export function RemoveCorpusFolder(a0: string, a1: string): Promise<void> {
  return callBound('CorpusService', 'RemoveCorpusFolder', [a0, a1])
}

export function RemoveCorpusURL(a0: string, a1: string): Promise<void> {
  return callBound('CorpusService', 'RemoveCorpusURL', [a0, a1])
}

export function SearchInCorpus(a0: string, a1: string, a2: number): Promise<search.SearchResult[]> {
  return callBound('CorpusService', 'SearchInCorpus', [a0, a1, a2])
}

export function StartCorpusIndexing(a0: string): Promise<corpus.IndexState> {
  return callBound('CorpusService', 'StartCorpusIndexing', [a0])
}

export function UpdateCorpus(a0: string, a1: corpus.UpdateCorpusData): Promise<corpus.Corpus> {
  return callBound('CorpusService', 'UpdateCorpus', [a0, a1])
}

export function CheckPDFSupport(): Promise<boolean> {
  return callBound('CorpusService', 'CheckPDFSupport', [])
}
